// Lock order: bind_mutex_, then the batcher registry's mutex. state_mutex_ is a leaf.
// No mutex is held while Python code runs or a Python object is released.
#include "threadpool/ThreadIOBackend.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>

#include "backend/CompletionBatcher.h"
#include "config/GlobalConfig.h"
#include "module/PyGlobals.h"
#include "threadpool/GlobalThreadPool.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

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

ThreadIOBackend::ThreadIOBackend(const OpenedFile& file) {
    adopt_opened(file);
    worker_count_ = GlobalThreadPool::default_size(GlobalConfig::instance().io_worker_count());
}

void ThreadIOBackend::init_common(const std::string& mode_text, bool open_path,
                                  const std::string& path) {
    GlobalConfig& config = GlobalConfig::instance();
    buffer_size = config.buffer_size();
    close_timeout_ms = config.close_timeout_ms();
    worker_count_ = GlobalThreadPool::default_size(config.io_worker_count());

    const Opened opened = open_or_adopt(open_path ? &path : nullptr, mode_text);
    append_ = opened.append;
    kernel_appends_ = opened.kernel_appends;
    local_ = opened.local;
    io_.reset(opened.io_fd);
    is_open.store(true, std::memory_order_release);
    position_ = append_ ? append_start(opened.io_fd) : 0;
}

ThreadIOBackend::~ThreadIOBackend() { _close_impl(); }

void ThreadIOBackend::ensure_bound() {
    if (bind_loop()) {
        batcher->enable_posting();
        GlobalThreadPool::instance().ensure_started(worker_count_);
    }
}

void ThreadIOBackend::reset_engine_after_fork() noexcept { forget_pending_end(); }

void ThreadIOBackend::submit(OpState* op, Transfer kind, bool by_caller) {
    // An idle CPU of a virtual machine sleeps, and waking it costs tens of microseconds:
    // a worker and a loop on different CPUs each paid that for every lone task, the
    // worker to run it and the loop to take its result (64 KiB writes awaited one by one
    // took 70-80 us apart, 18 us on one CPU, on an idle machine). A task that nothing
    // else runs beside is one the loop only waits for, so it runs on the loop's CPU,
    // which the loop leaves free meanwhile. Several at once spread over the CPUs again.
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    const bool alone = pool.begin_work();
    const int cpu =
        alone && by_caller && PyThread_get_thread_ident() == loop_thread_ ? sched_getcpu() : -1;
    // A pool stopped by cleanup starts again here for files bound before it.
    // Two words, so the task fits in std::function without an allocation.
    pool.submit([op, kind] { static_cast<ThreadIOBackend*>(op->backend.get())->run(op, kind); },
                cpu);
}

int ThreadIOBackend::transfer(OpState* op, Transfer kind, uint64_t& done) noexcept {
    if (kind == Transfer::Sync) {
        const int d = acquire_descriptor_for(op);
        if (d < 0) return -d;
        int error = 0;
        while (::fsync(d) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        io_.release();
        return error;
    }
    // The kernel moves at most about 2 GiB per call, so a larger transfer is continued
    // until the planned range is done or the file ends. Each call holds the descriptor
    // on its own, so a close between two of them ends the transfer there.
    char* data = static_cast<char*>(op->data());
    done = op->progress;
    while (done < op->length) {
        const int d = acquire_descriptor_for(op);
        if (d < 0) return done == 0 ? -d : 0;
        const size_t chunk = size_t(op->length - done);
        const off_t at = off_t(op->offset + int64_t(done));
        const ssize_t n = kind == Transfer::Read ? ::pread(d, data + done, chunk, at)
                                                 : ::pwrite(d, data + done, chunk, at);
        const int error = errno;
        io_.release();
        if (n < 0) {
            if (error == EINTR) continue;
            // After partial progress the caller gets the short count, as a plain read
            // or write would report it.
            return done == 0 ? error : 0;
        }
        if (n == 0) break;
        done += uint64_t(n);
    }
    return 0;
}

void ThreadIOBackend::run(OpState* op, Transfer kind) {
    uint64_t done = 0;
    const int error = kind == Transfer::Truncate ? run_held_truncate(op) : transfer(op, kind, done);
    // Counted off before the loop can hear of the result and hand over its next task.
    GlobalThreadPool::instance().end_work();

    // Find the work this op was holding back before completing it, since the completion
    // may drop the last reference to this backend. That work is submitted after the
    // op's own result is queued, so its future resolves first; each held op keeps this
    // backend alive for its own submission.
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = leave_order(op);
        if (kind == Transfer::Truncate && error != 0) undo_truncate_locked(op);
        if (kind == Transfer::Append) appends_.finished();
        if (order_.idle()) forget_pending_end();
    }
    Outcome how = Outcome::Done;
    if (error != 0) {
        how = kind == Transfer::Sync       ? Outcome::SyncFailed
              : kind == Transfer::Truncate ? Outcome::TruncateFailed
                                           : Outcome::Failed;
    }
    end(op, how, error != 0 ? int64_t(error) : int64_t(done));
    submit_released(released);
}

void ThreadIOBackend::submit_released(OpState* chain) {
    while (chain != nullptr) {
        OpState* op = std::exchange(chain, std::exchange(chain->chain_next, nullptr));
        auto* backend = static_cast<ThreadIOBackend*>(op->backend.get());
        switch (OpOrder::Kind(op->order_kind)) {
            case OpOrder::Kind::Read:
                backend->submit(op, Transfer::Read);
                break;
            case OpOrder::Kind::Write:
                backend->submit(op, backend->append_ ? Transfer::Append : Transfer::Write);
                break;
            case OpOrder::Kind::Sync:
                backend->submit(op, Transfer::Sync);
                break;
            case OpOrder::Kind::Truncate:
                backend->submit(op, Transfer::Truncate);
                break;
        }
    }
}

void ThreadIOBackend::end(OpState* op, Outcome how, int64_t value) {
    CompletionBatcher* to = op->batcher.get();
    retire();
    // Once posted, the loop may resolve the op and free this backend at any moment.
    if (to != nullptr && to->posting() && to->post(op, how, value)) return;
    settle(op, how, value, false);
}

bool ThreadIOBackend::read_cached(OpState* op) noexcept {
    // Only on the loop's own thread, and only while the loop has had a turn lately: a
    // task whose reads all come from the cache must still let the others run, on its
    // loop and on other threads (see turn_budget).
    // A large copy, even from the cache, would hold the loop: it goes to a worker.
    constexpr uint64_t kInlineLimit = 1 << 20;
    CompletionBatcher* to = op->batcher.get();
    if (!nowait_reads_ || op->length > kInlineLimit || to == nullptr || !to->posting() ||
        PyThread_get_thread_ident() != loop_thread_ ||
        std::chrono::steady_clock::now() > to->turn_end())
        return false;
    const int64_t n = io_.read_cached(op->data(), op->length, op->offset);
    if (n < 0) {
        // EAGAIN: not all in memory. A file system that refuses the flag is not asked
        // again.
        if (n == -EOPNOTSUPP || n == -EINVAL) nowait_reads_ = false;
        return false;
    }
    if (uint64_t(n) < op->length && n != 0) {
        op->progress = uint64_t(n);
        return false;
    }
    // All of it, or nothing at all because the file ends here.
    drop_descriptor_hold(op);
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = leave_order(op);
        if (order_.idle()) forget_pending_end();
    }
    complete_op(op, n, true);
    submit_released(released);
    return true;
}

void ThreadIOBackend::issue_read(OpState* op) {
    if (!read_cached(op)) submit(op, Transfer::Read, true);
}

void ThreadIOBackend::issue_write(OpState* op) {
    submit(op, append_ ? Transfer::Append : Transfer::Write, true);
}

void ThreadIOBackend::issue_sync(OpState* op) { submit(op, Transfer::Sync, true); }

void ThreadIOBackend::issue_truncate(OpState* op) { submit(op, Transfer::Truncate); }

void ThreadIOBackend::let_go_after_close() noexcept {
    if (owns_fd) fd = -1;
}

int ThreadIOBackend::known_end(int64_t& size) noexcept {
    // This engine asks the file itself, so another writer's appends are seen; a closed
    // file has no descriptor to ask. While this file's own writes are running, the end
    // is at least where they will leave it; after a truncate that is still waiting for
    // earlier work, it is what the truncate and the writes after it will leave.
    if (closed()) return kUnknownEnd;
    if (truncate_pending_) {
        size = pending_end_;
        return 0;
    }
    // A file system that waits on a server would be asked over the network (or the
    // FUSE daemon) for the size, here on the loop's thread: for those the kernel's last
    // known attributes are taken instead, which our own writes keep up to date.
    struct statx st;
    const int flags = AT_EMPTY_PATH | (local_ ? AT_STATX_SYNC_AS_STAT : AT_STATX_DONT_SYNC);
    if (::statx(io_.get(), "", flags, STATX_SIZE, &st) != 0) return -errno;
    size = std::max(int64_t(st.stx_size), reserved_end_);
    return 0;
}

void ThreadIOBackend::reserved_to(OpState*, int64_t end) noexcept {
    reserved_end_ = std::max(reserved_end_, end);
    if (truncate_pending_) pending_end_ = std::max(pending_end_, end);
}

void ThreadIOBackend::truncated_to(int64_t size) noexcept {
    // The truncate is recorded in call order: until it has run, the end the operations
    // after it see is the one it sets.
    truncate_pending_ = true;
    pending_end_ = size;
}

void ThreadIOBackend::restore_end() noexcept {
    // The file is asked again: it never took the failed size.
    truncate_pending_ = false;
}

void ThreadIOBackend::forget_pending_end() noexcept {
    truncate_pending_ = false;
    reserved_end_ = 0;
}

void ThreadIOBackend::_close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) return;
    forget_parent_after_fork();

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

    // Whatever is still queued or running after the wait never reaches the descriptor
    // number again: queued calls find it closed, and a call already in the kernel keeps
    // our descriptor (the opened one, or our private duplicate of an adopted one) open
    // until it ends, when it is closed. So the close returns now, without waiting.
    io_.close();
    if (owns_fd) fd = -1;
}

}  // namespace quillmar
