// The engine that submits reads, writes and syncs to its loop's io_uring ring.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backend/IOBackendBase.h"

namespace quillmar {

class UringInstance;

/// A file served by its loop's ring; positions and ends are kept as IOBackendBase
/// describes.
///
/// Lock order: `bind_mutex_` before the batcher registry's and the ring registry's
/// mutexes; `state_mutex_` is a leaf.
///
/// Thread safety: the file state shared with the other engine is described in
/// IOBackendBase; `instance_`, `pooled_`, `nowait_reads_`, `missed_` and
/// `misses_skipped_` are read and written with the GIL held.
class IOUringBackend final : public IOBackendBase {
public:
    /// What a request does; kept in OpState::request.
    enum class Request : uint8_t { Read = 1, Write = 2, Sync = 3, Truncate = 4 };

    /// Takes over the opened or adopted file; makes no system call.
    explicit IOUringBackend(const OpenedFile& file);
    ~IOUringBackend() override;

    void _close_impl() override;

    /// Binds to the running loop (see bind_loop) and to its ring, or to the worker pool
    /// where the loop can have no ring; throws std::runtime_error "No running event
    /// loop".
    void ensure_bound() override;

    using IOBackendBase::acquire_descriptor_for;
    /// Ends the hold of a request.
    void release_descriptor() noexcept { io_.release(); }
    /// Whether the file's requests may be tried inline in the submission: its file
    /// system refuses, rather than waits for, what is not at hand. Fixed at open.
    bool inline_safe() const noexcept { return inline_safe_; }
    /// One request of `op` ended with `result` (bytes, or -errno): continues a transfer
    /// the kernel shortened at its per-call limit (or a read to the end), or ends the op. `held`: the request
    /// held the descriptor. `here`: on the loop's thread with the GIL. `ring` takes
    /// whatever is submitted next.
    void finish_request(OpState* op, int result, bool here, bool held, UringInstance& ring) noexcept;
    /// Issues the ops an ended one was holding back (a chain from ended_locked), on the
    /// ring that ended it.
    void issue_released(OpState* chain, UringInstance& ring) noexcept;

private:
    /// The file's ring, acquired again if a cleanup stopped it since the operation
    /// began; the GIL held.
    UringInstance& live_ring() noexcept;
    void issue_read(OpState* op) override;
    /// For a polled ring: on the loop's thread, reads what the page cache holds at once
    /// without blocking (its result delivered at once during the loop's turn, through
    /// the loop after it); true when that ended the op or left its rest to the ring
    /// (`op->progress`), false when the whole read is for the ring.
    bool read_cached(OpState* op, UringInstance& ring) noexcept;
    void issue_write(OpState* op) override;
    void issue_sync(OpState* op) override;
    void issue_truncate(OpState* op) override;
    /// Issues the truncate `op` on `ring`, or on a worker where the ring has no truncate.
    void issue_truncate_on(OpState* op, UringInstance& ring) noexcept;
    void let_go_after_close() noexcept override;
    void reset_engine_after_fork() noexcept override;
    /// Hands `op` (its request set) to a worker of the pool, for a file whose loop has
    /// no ring.
    static void issue_pooled(OpState* op);
    /// Runs on a worker: the op's blocking calls, then its end.
    void run_pooled(OpState* op);
    /// Ends a pooled op with `error` (0: `done` bytes moved) and issues what it held back.
    void end_pooled(OpState* op, int error, uint64_t done);

    std::shared_ptr<UringInstance> instance_;
    bool pooled_ = false;  // the bound loop has no ring: the pool serves the file; GIL
    bool inline_safe_ = false;  // fixed at construction
    bool nowait_reads_ = true;  // cleared when the file system refuses RWF_NOWAIT; GIL
    bool missed_ = false;       // the last read tried at once found data missing; GIL
    /// Reads an unpolled ring sends straight to the kernel after a miss of the cache.
    static constexpr uint8_t kRetryAfterMisses = 16;
    uint8_t misses_skipped_ = 0;  // reads sent straight to the ring since the last try; GIL
};

}  // namespace quillmar
