// The engine that runs blocking pread/pwrite/fsync calls on the worker pool.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "backend/IOBackendBase.h"

namespace quillmar {

/// A file served by the worker pool; positions are planned on the calling thread.
///
/// Lock order: `bind_mutex_` before the binding cache's mutex; `state_mutex_` and
/// `fd_gate_` are leaves and are never held together.
///
/// Thread safety, member by member:
/// - `state_mutex_` guards `position_` and the write fence (`fence_*`).
/// - `fd_gate_` orders the workers' system calls on `fd` against the close: workers hold
///   it shared for each call and test `fd_closed_`; `_close_impl` holds it exclusively
///   while it sets `fd_closed_` and closes the descriptor.
/// - `bind_mutex_` serialises the binding; `loop_bound_` is published with release
///   ordering after `loop_`, `create_future_` and `batcher` are set, and is never cleared.
/// - `append_` and `worker_count_` are fixed at construction.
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

    /// Binds to the running loop once and starts the pool; throws std::runtime_error.
    void ensure_bound();
    /// The number of workers this file asks the pool for.
    uint32_t worker_count() const noexcept { return worker_count_; }

private:
    enum class Transfer : uint8_t { Read, Write, Sync };

    void init_common(const std::string& mode_text, bool open_path, const std::string& path);
    /// Binds and makes the operation's future. On false, `future` is what the operation
    /// returns instead: a future carrying the binding error, or null with an error set.
    bool begin(PyObject*& future);
    /// begin(), then the closed-file test of read, write and readinto.
    bool begin_transfer(PyObject*& future);
    bool closed() const noexcept;
    /// Reserves up to `wanted` bytes (all remaining when negative) from the position
    /// against the file's current size: `n` is 0 at or past the end. Returns 0 or -errno.
    int plan_read(int64_t wanted, int64_t& offset, int64_t& n);
    void submit(OpState* op, Transfer kind);
    /// Runs on a worker: the transfer with the fd gate held, then the completion.
    void run(OpState* op, Transfer kind);
    /// Records a write issued in the current fence generation.
    uint64_t fence_enter_write();

    std::mutex state_mutex_;
    int64_t position_ = 0;                          // guarded by state_mutex_
    // Writes still running per generation, oldest first; a flush starts a new generation
    // and waits until every write of its own and earlier generations has finished.
    uint64_t fence_current_ = 0;                    // guarded by state_mutex_
    uint64_t fence_first_ = 0;                      // guarded by state_mutex_
    std::deque<uint64_t> fence_counts_;             // guarded by state_mutex_
    std::deque<std::pair<uint64_t, OpState*>> fence_flushes_;  // guarded by state_mutex_

    std::shared_mutex fd_gate_;
    bool fd_closed_ = false;                        // guarded by fd_gate_

    bool append_ = false;
    std::atomic<bool> loop_bound_{false};
    std::mutex bind_mutex_;
    PyObject* loop_ = nullptr;                      // set once under bind_mutex_
    PyObject* create_future_ = nullptr;             // set once under bind_mutex_
    uint32_t worker_count_ = 0;
};

}  // namespace quillmar
