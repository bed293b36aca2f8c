// The engine that runs blocking pread/pwrite/fsync calls on the worker pool.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "backend/AppendOrder.h"
#include "backend/IOBackendBase.h"
#include "backend/IoDescriptor.h"
#include "backend/WriteFence.h"

namespace quillmar {

/// A file served by the worker pool; positions are planned on the calling thread.
///
/// Lock order: `bind_mutex_` before the batcher registry's mutex; `state_mutex_` is a
/// leaf.
///
/// Thread safety, member by member:
/// - `state_mutex_` guards `position_`, `fence_` and `appends_`.
/// - `io_` is the descriptor the calls use; it orders the workers' calls against the
///   close by itself (see IoDescriptor).
/// - `append_`, `kernel_appends_` and `worker_count_` are fixed at construction.
class ThreadIOBackend final : public IOBackendBase {
public:
    /// Opens `path` with the flags of `mode`; raises the errno's exception on failure.
    ThreadIOBackend(const std::string& path, const std::string& mode);
    /// Adopts `fd`; `mode` is only validated and gives append mode.
    ThreadIOBackend(int fd, const std::string& mode, bool owns_fd);
    ~ThreadIOBackend() override;

    PyObject* read(int64_t size) override;
    PyObject* write(Py_buffer* data) override;
    PyObject* seek(int64_t offset, int whence) override;
    PyObject* flush() override;
    PyObject* close() override;
    PyObject* tell() override;
    PyObject* truncate(int64_t size) override;
    PyObject* readinto(PyObject* buffer) override;
    int fileno() override;
    void _close_impl() override;

    /// Binds to the running loop (see bind_loop) and starts the pool; throws
    /// std::runtime_error.
    void ensure_bound();
    /// The number of workers this file asks the pool for.
    uint32_t worker_count() const noexcept { return worker_count_; }

private:
    /// What a pool task does. Append is a write whose range was reserved at the end of
    /// the file.
    enum class Transfer : uint8_t { Read, Write, Append, Sync };

    void init_common(const std::string& mode_text, bool open_path, const std::string& path);
    /// Binds and makes the operation's future. On false, `future` is what the operation
    /// returns instead: a future carrying the binding error, or null with an error set.
    bool begin(PyObject*& future);
    /// begin(), then the closed-file test of read, write and readinto.
    bool begin_transfer(PyObject*& future);
    bool closed() const noexcept;
    /// Reserves up to `wanted` bytes (all remaining when negative) from the position
    /// against the file's current size: `n` is 0 at or past the end. Returns 0, -errno
    /// of a failed fstat, or kBadPosition.
    int plan_read(int64_t wanted, int64_t& offset, int64_t& n);
    /// Gives back a reservation whose operation could not be issued.
    void unplan_read(int64_t offset, int64_t n) noexcept;
    void submit(OpState* op, Transfer kind);
    /// Runs on a worker: the system calls, then the completion.
    void run(OpState* op, Transfer kind);
    /// The transfer itself, from `op->progress` on; 0 or an errno, with the bytes moved
    /// in `done`.
    int transfer(OpState* op, Transfer kind, uint64_t& done) noexcept;
    /// Hands an ended op to its loop: posted without the GIL where the loop watches the
    /// batcher's eventfd, else through the GIL and the batcher.
    void end(OpState* op, Outcome how, int64_t value);
    /// On the loop's thread, reads what the page cache holds without blocking; true when
    /// that was the whole read and its future is resolved. Otherwise what was read is in
    /// `op->progress` and a worker reads the rest.
    bool read_cached(OpState* op) noexcept;
    void reset_engine_after_fork() noexcept override;

    static constexpr int kBadPosition = 1;

    IoDescriptor io_;

    std::mutex state_mutex_;
    int64_t position_ = 0;                          // guarded by state_mutex_
    WriteFence fence_;                              // guarded by state_mutex_
    AppendOrder appends_;                           // guarded by state_mutex_

    bool append_ = false;
    bool kernel_appends_ = false;
    bool nowait_reads_ = true;  ///< cleared when the file system refuses RWF_NOWAIT; GIL
    uint32_t worker_count_ = 0;
};

}  // namespace quillmar
