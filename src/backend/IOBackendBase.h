// The interface behind AsyncFile, shared by both engines.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>

#include "backend/AppendOrder.h"
#include "backend/IoDescriptor.h"
#include "backend/OpenedFile.h"
#include "backend/OpOrder.h"
#include "backend/OpState.h"

namespace quillmar {

class CompletionBatcher;

/// An open file served by one engine; each method of AsyncFile maps to one operation.
///
/// Ownership is shared between the AsyncFile and every OpState of the file, so a
/// backend is destroyed only after its last operation has completed.
///
/// Thread safety: the operations start on a loop thread with the GIL held (the open and
/// the close of the constructor and close() give it up while they wait). `in_flight`,
/// `completion_signal` and `is_open` are touched from any thread. The binding
/// (`batcher`, `loop_`, `create_future_`, `plain_future_`, `loop_bound_`) is written under `bind_mutex_`
/// with the GIL held and read with the GIL held; an OpState holds its own reference to
/// the batcher it was started with. `buffer_size`, `close_timeout_ms` and `owns_fd` are
/// fixed at construction; `fd` is written only by `_close_impl`; `fork_generation_` only
/// with the GIL held. The file's place and end (`position_`, `end_` and what goes with
/// them) are guarded by `state_mutex_`.
///
/// The end of the file. Nothing reports the end without asking the kernel: reads that
/// stay inside the end the file last learned are issued without a system call (another
/// writer's truncate then shows as a short read, after which the position is where the
/// data ended), while a read that reaches that end, a seek from the end and an append
/// ask the kernel again (statx; of a file system that waits on a server, the size the
/// kernel last learnt), so another writer's appends and truncates are seen. The
/// end this file's own writes and truncates will leave is added to what the kernel says
/// while they run. Where the kernel does not report sizes (procfs, sysfs, devices,
/// remote and FUSE file systems), reads are not capped at the size: they go on until the
/// kernel says end of file. A descriptor the kernel does not seek (a pipe, FIFO, socket
/// or terminal) is read and written in call order at the kernel's offset: a read gives
/// what one read of the kernel gives, a write writes everything, and seek and tell fail
/// as lseek fails there (ESPIPE). A device or another special file seeks where its driver
/// puts the offset (lseek's answer: /dev/zero's is always 0), and is then read and
/// written at that position.
class IOBackendBase : public std::enable_shared_from_this<IOBackendBase> {
public:
    /// Takes over the opened or adopted file.
    explicit IOBackendBase(const OpenedFile& file);
    virtual ~IOBackendBase();
    IOBackendBase(const IOBackendBase&) = delete;
    IOBackendBase& operator=(const IOBackendBase&) = delete;

    /// Reads up to `size` bytes (all remaining when negative); future of bytes.
    virtual PyObject* read(int64_t size);
    /// Writes `data` (a bytes object kept until the write lands, any other buffer
    /// copied); future of the count written.
    virtual PyObject* write(Py_buffer* data);
    /// Moves the position; future of the new position.
    virtual PyObject* seek(int64_t offset, int whence);
    /// Syncs the data written so far; future of None.
    virtual PyObject* flush();
    /// Syncs the data written so far (only the data and what reading it needs, with
    /// `datasync`), after every write and truncate called before it; future of None.
    PyObject* sync(bool datasync);
    /// Closes at once; future of None (or None when no loop runs and the file never bound).
    virtual PyObject* close();
    /// Closes without waiting on this thread: refuses new operations at once, and closes
    /// the descriptor through the ring or a worker; future of None, or of the OSError the
    /// close reported. With operations still running the future is done at once and the
    /// last of them closes the descriptor.
    PyObject* close_async();
    /// Future of the position.
    virtual PyObject* tell();
    /// Cuts or extends the file to `size`; future of None.
    virtual PyObject* truncate(int64_t size);
    /// Reads into the caller's writable buffer; future of the count read.
    virtual PyObject* readinto(PyObject* buffer);
    /// Whether lseek answered when the file was opened or adopted.
    bool seekable() const noexcept { return seeks_; }
    /// The descriptor (the worker-pool engine gives -1 after an owned one was closed).
    virtual int fileno();
    /// Closes synchronously, waiting a bounded time for outstanding operations.
    virtual void _close_impl() = 0;

    // The completions are not noexcept: an interpreter that is shutting down ends a
    // thread that asks it for the GIL by unwinding that thread, which a noexcept frame
    // would turn into std::terminate.

    // `here` says the caller holds the GIL on the thread of the op's loop: the future is
    // then resolved at once instead of through the loop's batcher.

    /// Ends `op` with success: `transferred` bytes moved. Any thread; takes the GIL.
    void complete_op(OpState* op, int64_t transferred, bool here = false);
    /// Ends `op` with errno `error` ("I/O operation failed"). Any thread; takes the GIL.
    void fail_op(OpState* op, int error, bool here = false);
    /// Ends `op` with exc_class(error, message). Any thread; takes the GIL.
    void fail_op_with(OpState* op, PyObject* exc_class, int error, const char* message,
                      bool here = false);
    /// Counts one operation as finished and wakes a close that waits for it. Any thread.
    void retire() noexcept;
    /// Ends an op that retire() has already counted, as `how` says. Takes the GIL unless
    /// `here`.
    void settle(OpState* op, Outcome how, int64_t value, bool here);
    /// Hands an op that retire() has already counted to its loop through `to`, which
    /// settles it there (see CompletionBatcher::post). Needs no GIL. False when it could
    /// not be queued.
    static bool post(CompletionBatcher& to, OpState* op, Outcome how, int64_t value) noexcept;
    /// Frees an op whose future can never be resolved (its loop is gone). Needs the GIL.
    static void discard_op(OpState* op) noexcept { destroy_op(op); }
    /// A new OpState with `length` bytes of pooled or heap memory, whose data starts
    /// `shift` bytes (less than BufferPool::kAlignment) past an aligned address. Needs
    /// the GIL.
    OpState* make_op(uint64_t length, PyObject* future, ResultKind kind, uint32_t shift = 0);
    /// A new OpState for writing the first `length` bytes of a bytes object, which it
    /// keeps. Needs the GIL.
    OpState* make_bytes_op(PyObject* bytes, uint64_t length, PyObject* future);
    /// A new OpState over the caller's view, which it takes over. Needs the GIL.
    OpState* make_view_op(PyObject* owner, Py_buffer* view, uint64_t length, PyObject* future);
    /// A new OpState of a read to the end of the file, with `capacity` bytes of memory
    /// that grow as it reads (OpState::goes_on). Needs the GIL.
    OpState* make_growing_op(uint64_t capacity, PyObject* future);

    /// Starts a new generation of the process: called in a child after fork, so that
    /// every file lets go of what the parent's threads were doing with it.
    static void note_fork_in_child() noexcept;

    std::shared_ptr<CompletionBatcher> batcher;
    /// Operations whose OpState exists and whose completion has not run.
    /// Sequentially consistent, paired with `is_open` in the completion and the close.
    std::atomic<int64_t> in_flight{0};
    /// Released by completions that a closing backend may be waiting for.
    std::counting_semaphore<> completion_signal{0};
    uint64_t buffer_size = 0;
    uint32_t close_timeout_ms = 0;
    bool owns_fd = true;
    int fd = -1;
    /// Cleared by the one close that wins the compare-exchange. Sequentially consistent,
    /// so a completion and a close agree on whether a permit is owed (see retire()).
    std::atomic<bool> is_open{false};

protected:
    /// A new OpState of this file and its loop's batcher, with no memory or future yet.
    OpState* new_op(uint64_t length, ResultKind kind);
    /// Frees an OpState and everything it owns. Needs the GIL.
    static void destroy_op(OpState* op) noexcept;

    /// Binds to the running loop at the first operation, and again when the bound loop
    /// has been closed (its futures could never complete) or the process has forked;
    /// true when it (re)bound now. Otherwise the binding stays, even when the caller
    /// runs another loop. Throws std::runtime_error "No running event loop" and the
    /// errors of get_batcher. Needs the GIL.
    bool bind_loop();
    /// Whether the bound loop can still take this file's futures. Needs the GIL.
    bool bound_loop_usable() noexcept;
    /// At the close: when the bound loop has been closed, what is kept for it (its
    /// batcher, with the results posted to it) is let go. Needs the GIL.
    void let_go_of_closed_loop() noexcept;
    /// In a forked child, at the file's first use there: forgets the parent's
    /// operations (their threads do not exist here) and its binding; true when it did.
    /// Needs the GIL.
    bool forget_parent_after_fork() noexcept;
    /// The engine's part of forget_parent_after_fork: its own locks, queues and counters.
    virtual void reset_engine_after_fork() noexcept = 0;

    /// Binds to the running loop (see bind_loop) and readies the engine for it; throws
    /// std::runtime_error.
    virtual void ensure_bound() = 0;
    /// A new future of the bound loop, as its create_future makes it; null with the
    /// error set. Needs the GIL.
    PyObject* make_future() noexcept;
    /// Binds and makes the operation's future. On false, `future` is what the operation
    /// returns instead: a future carrying the binding error, or null with an error set.
    bool begin(PyObject*& future);
    /// begin(), then the closed-file test of read, write and readinto.
    bool begin_transfer(PyObject*& future);
    /// Whether the file is closed for the operations.
    bool closed() const noexcept;

    /// A read's reservation: where it starts, how many bytes it asks for, and whether it
    /// reads on until the kernel says end of file (`n` is then only the first guess).
    struct ReadPlan {
        int64_t offset = 0;
        int64_t n = 0;
        int64_t after = 0;  ///< where the reservation left the position
        bool to_end = false;
    };
    /// The room a read to the end starts with where the kernel reports no size.
    static constexpr int64_t kFirstReadToEnd = 8192;
    /// Reserves up to `wanted` bytes (all to the end when negative) from the position:
    /// `n` is 0 at or past an end the kernel reports. Returns 0, -errno of a failed
    /// system call, kBadPosition for a range past the largest offset, or kUnknownEnd for
    /// a file closed meanwhile.
    int plan_read(int64_t wanted, ReadPlan& plan);
    /// Fails `future` at once with what plan_read, or a seek or a write, reported.
    static void fail_planning(PyObject* future, int planned) noexcept;
    /// Gives back a reservation whose operation could not be issued.
    void unplan_read(const ReadPlan& plan) noexcept;
    /// A new op for a planned read into memory of its own.
    OpState* make_read_op(const ReadPlan& plan, PyObject* future);
    /// Records the read `op` in the call order and counts it in flight; true when it
    /// may be issued now, false when it is held until earlier operations end. On failure
    /// frees `op`, gives its reservation back and rethrows.
    bool enter_read(OpState* op, const ReadPlan& plan);
    /// Records the end of `op`, which moved `moved` bytes (or `failed`), in the call
    /// order and in the file's place and end: a read that ended short leaves the position
    /// where its data ended (if nothing moved it since; a failed one leaves its range
    /// consumed, as a cancelled one does), a write that did not land in full gives back
    /// the end it reserved. Returns the held operations that may run now, chained in call
    /// order through chain_next, each with its order_kind set; the caller issues them.
    /// Called with `state_mutex_` held.
    OpState* ended_locked(OpState* op, uint64_t moved, bool failed) noexcept;
    /// The descriptor for the next call of `op`, held until release: the hold the op
    /// took while it waited, else a new one; -EBADF once closed.
    int acquire_descriptor_for(OpState* op) noexcept;
    /// Gives up the hold a held op took, for an op that ends without its call.
    void drop_descriptor_hold(OpState* op) noexcept;
    /// Takes the op's hold on the descriptor at its call; `state_mutex_` held.
    void hold_descriptor(OpState* op) noexcept;
    /// Records `op` in the call order, takes its hold on the descriptor and counts it in
    /// flight; true when it may be issued now. `state_mutex_` held. Throws
    /// std::bad_alloc, and then has changed nothing.
    bool admit(OpState* op, OpOrder::Kind kind, int64_t start, int64_t end, bool serial);
    /// admit() of an op that touches no range of the file (a sync, or a call at the
    /// kernel's offset), taking `state_mutex_`; on failure frees `op` and rethrows.
    bool admit_unplaced(OpState* op, OpOrder::Kind kind, bool serial);
    /// The blocking calls of a read (`reading`), a write or a `sync` of `op`, on the
    /// calling thread, from `op->progress` on: 0 or an errno, with the bytes moved in
    /// `done`. Any thread but the loop's: it may take long.
    int run_blocking(OpState* op, bool reading, bool sync, uint64_t& done) noexcept;
    /// ftruncate with EINTR retried: 0 or the errno.
    static int truncate_now(int descriptor, int64_t size) noexcept;
    /// A truncate failed: when nothing was planned since its call, the position and the
    /// end are those before it again, as if it had failed at the call. `state_mutex_`
    /// held.
    void undo_truncate_locked(const OpState* op) noexcept;
    /// Runs a truncate (its size in `offset`) on the file's descriptor: 0 or the errno.
    /// Any thread but the loop's: it may take long.
    int run_held_truncate(OpState* op) noexcept;

    /// The end of the file, asked of the kernel (see the class comment). Returns 0,
    /// -errno of a failed statx, or kUnknownEnd once the file is closed. `state_mutex_`
    /// held.
    int current_end(int64_t& end) noexcept;
    /// The file is cut or extended to `size` by a truncate now in the call order; the
    /// position past it comes back to it. `state_mutex_` held.
    void truncated_to_locked(int64_t size) noexcept;

    // What the engines do differently: where an operation goes once it is planned (its
    // op already counted in in_flight).

    virtual void issue_read(OpState* op) = 0;
    virtual void issue_write(OpState* op) = 0;
    virtual void issue_sync(OpState* op) = 0;
    /// Issues a truncate to `op->offset` bytes, away from the calling thread.
    virtual void issue_truncate(OpState* op) = 0;
    /// Lets go of what the engine keeps for an open file, once it is closed.
    virtual void let_go_after_close() noexcept {}
    /// Fails `future` at once the way the kernel's refusal of a call would be reported.
    static void fail_like_the_kernel(PyObject* future, int error) noexcept;
    /// Puts the adopted descriptor's own offset where this file's position is, as a file
    /// that shared it would leave it (see _close_impl). Called before the close.
    void leave_offset_at_position() noexcept;
    /// The most blocks a close on the loop's thread may free: freeing a file's blocks
    /// costs as a copy of that much memory does (see kInlineLimit of the engines).
    static constexpr uint64_t kFreedInline = 1 << 20;
    /// Whether closing `descriptor` now, if it is the file's last, frees more than
    /// kFreedInline: a regular file no name leads to any more (its links counted by the
    /// kernel), with that much allocated. Asks the file's system: for local files only.
    static bool frees_large_file(int descriptor) noexcept;
    /// Closes the engine's descriptor (or leaves it to the last call still using it),
    /// with the GIL released: a close can wait for the file system to flush.
    void close_descriptor() noexcept;

    static constexpr int kBadPosition = 1;
    static constexpr int kUnknownEnd = 2;
    static constexpr const char* kClosedFile = "I/O operation on closed file.";

    /// The descriptor the engine's calls use; it orders them against the close itself.
    IoDescriptor io_;
    /// Guards the file's place and end below, `plans_`, `truncate_undo_`, `order_` and
    /// `appends_`; a leaf.
    std::mutex state_mutex_;
    int64_t position_ = 0;
    /// The end of the file as last learned, raised by this file's writes as they are
    /// reserved and set by its truncates as they are called.
    int64_t end_ = 0;
    /// While operations run: the highest end their writes reserved, and, once a truncate
    /// waits or runs, the end it and the writes after it leave. Forgotten when nothing of
    /// the file runs.
    int64_t reserved_end_ = 0;
    int64_t pending_end_ = 0;
    bool truncate_pending_ = false;
    /// Counts the calls that planned against the position or the size.
    uint64_t plans_ = 0;
    /// What the last truncate changed at its call, to be undone if it fails before
    /// anything else was planned.
    struct TruncateUndo {
        uint64_t ticket = 0;      ///< the truncate's ticket in the call order
        uint64_t plans = 0;       ///< plans_ right after it
        int64_t position = 0;     ///< the position before it
        int64_t end = 0;          ///< the end before it
        bool armed = false;
    } truncate_undo_;
    OpOrder order_;
    AppendOrder appends_;
    bool append_ = false;          ///< append mode, from the mode string; fixed
    bool kernel_appends_ = false;  ///< the descriptor has O_APPEND; fixed
    bool stream_ = false;          ///< read and written at the kernel's offset; fixed
    bool seeks_ = false;           ///< OpenedFile::seeks; fixed
    bool size_reported_ = false;   ///< the kernel's size is the file's end; fixed
    bool kernel_seeks_ = false;    ///< seek asks the kernel (OpenedFile::kernel_seeks); fixed
    /// The file system never waits on a server: the descriptor may be closed, and its
    /// size asked of the file system, on the loop's thread; fixed.
    bool local_ = false;

    std::mutex bind_mutex_;
    std::atomic<bool> loop_bound_{false};
    PyObject* loop_ = nullptr;            ///< one reference to the bound loop
    PyObject* create_future_ = nullptr;   ///< the bound loop's create_future method
    /// That method is asyncio's own: futures are made without calling it (plain_future).
    bool plain_future_ = false;
    /// The thread that runs the bound loop (the one that bound it).
    unsigned long loop_thread_ = 0;

private:
    /// Hands `value` to the op's future through set_result (`success`) or set_exception,
    /// at once when `here`, else through the batcher; then frees the op.
    void finish(OpState* op, bool success, PyObject* value, bool here) noexcept;
    /// Forgets the end bookkeeping of operations that ran; nothing of the file runs now.
    void forget_reserved_end_locked() noexcept;
    /// The seek of a file whose driver places the offset (kernel_seeks_): lseek's answer
    /// becomes the position.
    void seek_in_kernel(PyObject* future, int64_t offset, int whence);
    /// Reads of a descriptor the kernel does not seek: the same steps as read and
    /// readinto, without a position.
    PyObject* read_stream(PyObject* future, int64_t size, PyObject* buffer, Py_buffer* view);
    uint64_t fork_generation_;
};

}  // namespace quillmar
