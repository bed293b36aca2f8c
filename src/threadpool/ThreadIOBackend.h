// The engine that runs blocking pread/pwrite/fsync calls on the worker pool.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "backend/IOBackendBase.h"

namespace quillmar {

/// A file served by the worker pool; positions are planned on the calling thread.
///
/// Lock order: `bind_mutex_` before the batcher registry's mutex; `state_mutex_` is a
/// leaf.
///
/// Thread safety: the file state shared with the other engine is described in
/// IOBackendBase; `nowait_reads_` is used with the GIL held.
class ThreadIOBackend final : public IOBackendBase {
public:
    /// Takes over the opened or adopted file; makes no system call.
    explicit ThreadIOBackend(const OpenedFile& file);
    ~ThreadIOBackend() override;

    void _close_impl() override;

    /// Binds to the running loop (see bind_loop) and starts the pool; throws
    /// std::runtime_error.
    void ensure_bound() override;

private:
    /// What a pool task does. Append is a write whose range was reserved at the end of
    /// the file.
    enum class Transfer : uint8_t { Read, Write, Append, Sync, Truncate };

    /// Submits the ops an ended one was holding back (a chain from ended_locked).
    static void submit_released(OpState* chain);
    void issue_read(OpState* op) override;
    void issue_write(OpState* op) override;
    void issue_sync(OpState* op) override;
    void issue_truncate(OpState* op) override;
    void let_go_after_close() noexcept override;
    /// Hands `op` to the pool. `by_caller`: on the thread that called the operation,
    /// with the GIL (not a worker releasing held work).
    void submit(OpState* op, Transfer kind, bool by_caller = false);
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

    bool nowait_reads_ = true;  ///< cleared when the file system refuses RWF_NOWAIT; GIL
};

}  // namespace quillmar
