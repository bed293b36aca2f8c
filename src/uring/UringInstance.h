// One io_uring ring per event loop, reaped on the loop's own thread.
#pragma once

#include <Python.h>
#include <liburing.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/CompletionBatcher.h"
#include "fs/FsOp.h"

namespace quillmar {

struct OpState;

/// Sets up an 8-entry io_uring and closes it again (asks the kernel each call): 0, or
/// the -errno of the refusal.
int probe_io_uring() noexcept;
/// Whether new files use the ring: probe_io_uring(), asked until the kernel gives a
/// verdict (a ring, or a refusal other than a shortage of descriptors or memory), which
/// then holds for the process.
bool io_uring_usable() noexcept;

/// The ring of one event loop, shared by every file bound to that loop.
///
/// Where the loop can watch a descriptor (asyncio's selector loops, uvloop), completions
/// are reaped on the loop's thread: right after a submission by that thread (a read
/// served from the page cache completes inside the submit call) and from a reader on an
/// eventfd that the ring signals for completions that come later. Futures are then
/// resolved at once, without the batcher or any other thread. A loop that cannot watch
/// a descriptor gets a completion thread instead, which delivers through the batcher;
/// so does a ring whose loop has gone, or that `stop` is draining.
///
/// Lifetime: the registry keeps the instance while its loop lives (it is forgotten when
/// the loop is freed, and by cleanup); bound files share it; and it keeps itself alive
/// while requests are in the ring or waiting for room, so that no buffer is freed while
/// the kernel may still use it.
///
/// Lock order: `sq_mutex_` and `cq_mutex_` are leaves, never held together and never
/// while Python code runs.
///
/// Thread safety, member by member:
/// - `sq_mutex_` guards the submission queue, `in_ring_`, `finishing_`, the two
///   backlogs (files' operations, file-system operations), `self_`, `workers_cpu_` and
///   `drained_`.
/// - `cq_mutex_` guards taking entries off the completion queue, which the GIL holder
///   and the completion thread may both try. The queue's head is read only under it,
///   or with the GIL by submit on the loop's thread while no completion thread runs
///   (every other reaper then holds the GIL too). A thread that waits for completions
///   asks the kernel, which reads the queue itself.
/// - `loop_ref_`, `reader_`, `turn_end_` and `completion_thread_` are used with the GIL
///   held (the thread itself only runs); `watched_` is written with it and read by any
///   submitting thread.
/// - `stopping_` and `stopped_` are atomics (see their comments); the rest is fixed at
///   creation.
class UringInstance : public FsRing, public std::enable_shared_from_this<UringInstance> {
public:
    /// The most the kernel moves in one read or write request.
    static constexpr uint32_t kMaxTransfer = 0x7ffff000;
    /// The largest request that may be served inline, on the loop's thread.
    static constexpr uint64_t kInlineLimit = 1 << 20;
    /// IORING_OP_FTRUNCATE (Linux 6.9), which older liburing headers do not name.
    static constexpr unsigned kOpFtruncate = 55;

    /// Whether this kernel's ring has the request `opcode` (asked with a ring of its own,
    /// once one can be had); false where the kernel refuses rings.
    static bool supports(unsigned opcode) noexcept;
    /// The live instance of `loop`, made on first use with the given depth and polling
    /// mode; empty when no ring can be set up. Needs the GIL.
    static std::shared_ptr<UringInstance> acquire(PyObject* loop, uint32_t queue_depth, bool sqpoll);
    /// Stops every registered instance and forgets them all; also waits for the threads
    /// that drain rings whose loop has gone. Needs the GIL.
    static void stop_all() noexcept;
    /// In a child after fork: forgets the parent's rings, which the child must never
    /// touch (their memory is shared with the parent).
    static void reset_after_fork() noexcept;

    UringInstance() = default;
    ~UringInstance();
    UringInstance(const UringInstance&) = delete;
    UringInstance& operator=(const UringInstance&) = delete;

    /// Hands the next step of `op` to the ring (or to the backlog while the ring is full)
    /// and submits it. On the loop's thread, until the turn ends (see turn_budget), what
    /// has already completed is resolved before returning, so that other tasks and
    /// threads get their turns. Any thread; the GIL is needed only on the
    /// loop's thread.
    void submit(OpState* op) noexcept;
    /// The same for the next step of a file-system operation.
    void submit_fs(FsOp* op) noexcept override;
    /// Drains the requests in flight (waiting with the GIL released) and stops taking
    /// new ones. Needs the GIL.
    void stop() noexcept;
    /// Reaps completions on the calling thread until `done()` or `deadline`, waiting
    /// with the GIL released: a thread that waits for its own requests (a close on the
    /// loop's thread, which the loop cannot serve meanwhile) must reap them itself.
    /// Needs the GIL.
    template <class Done>
    void reap_until(std::chrono::steady_clock::time_point deadline, Done done) noexcept {
        const bool here = PyThread_get_thread_ident() == loop_thread_;
        for (;;) {
            reap(here);
            if (done()) return;
            if (!wait_for_completion(deadline)) return;
        }
    }
    /// Whether a kernel thread polls this ring for submissions (io_uring_sqpoll). Fixed
    /// at creation.
    bool polled() const noexcept { return polled_; }
    /// Whether the calling thread is the loop's, and the loop watches the ring.
    bool on_loop_thread() const noexcept {
        return watched_.load(std::memory_order_acquire) &&
               PyThread_get_thread_ident() == loop_thread_;
    }
    /// Whether the calling thread may complete work inline now: it is the loop's thread,
    /// the loop watches the ring, and the loop's turn has not ended (see turn_budget).
    /// Needs the GIL.
    bool inline_turn() const noexcept {
        return on_loop_thread() && std::chrono::steady_clock::now() < turn_end_;
    }
    /// The loop starts a new turn now; on its thread with the GIL.
    void begin_turn() noexcept { turn_end_ = std::chrono::steady_clock::now() + turn_budget(); }
    /// Whether `stop` has begun or the loop has ended: files bind to a new ring then. A
    /// stopped instance still takes the next steps of the work in it until drained.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    /// The loop has been freed, or closed (it never runs the reader again): what is
    /// still in flight is reaped by a thread. Needs the GIL.
    void on_loop_gone() noexcept;
    /// The loop has been closed: it stops watching the eventfd, then as on_loop_gone.
    /// Needs the GIL.
    void on_loop_closed() noexcept;
    /// When `loop` has been closed, its ring is forgotten (see on_loop_closed). Needs
    /// the GIL.
    static void forget_if_closed(PyObject* loop) noexcept;

private:
    bool setup(PyObject* loop, uint32_t queue_depth, bool sqpoll) noexcept;
    /// Appends to a backlog, then fills the ring and submits, as submit() says; false
    /// when the ring takes nothing any more (nothing was appended then).
    template <class Append>
    bool enter(Append append) noexcept;
    /// Moves requests from the backlogs into the ring while it has room; sq_mutex_ held.
    /// Ops whose step could not be prepared go to `failed`.
    void fill_locked(OpState*& failed_head) noexcept;
    /// A free submission entry, submitting what the kernel has not taken yet to make
    /// room; null when there is none. sq_mutex_ held.
    io_uring_sqe* next_sqe_locked() noexcept;
    /// Takes every completion off the queue and ends or continues its op; returns how
    /// many it took. `here`: on the loop's thread with the GIL.
    unsigned reap(bool here) noexcept;
    /// Waits, with the GIL released, until a completion is queued or `deadline`; false
    /// once the deadline has passed.
    bool wait_for_completion(std::chrono::steady_clock::time_point deadline) noexcept;
    /// Waits in the kernel until a completion is queued, or `timeout` (null: no limit;
    /// needs IORING_FEAT_EXT_ARG) has passed; 0 or -errno. Reads nothing of the queue.
    int wait_in_kernel(__kernel_timespec* timeout) noexcept;
    /// Runs on the loop's thread when the eventfd is readable.
    void on_readable() noexcept;
    /// Watches the eventfd from the loop; false when the loop cannot. Needs the GIL.
    bool watch(PyObject* loop) noexcept;
    /// Stops watching the eventfd from `loop`, the loop watched (null once it is gone).
    /// Needs the GIL.
    void unwatch(PyObject* loop) noexcept;
    void start_completion_thread() noexcept;
    void run_completion_thread() noexcept;
    /// Has the kernel's workers for the loop's thread run on the loop's CPU while `alone`
    /// (the request being submitted is the only one in the ring), and on any CPU the
    /// loop's thread may use otherwise. On the loop's thread, sq_mutex_ held.
    void place_workers_locked(bool alone) noexcept;
    /// Whether the kernel may have made or ended workers since they were last found
    /// (see find_workers_locked); notes the look. sq_mutex_ held.
    bool workers_stale_locked() noexcept;
    /// Lists the kernel's workers of the loop's thread into `workers_`. sq_mutex_ held.
    void find_workers_locked() noexcept;
    /// Ends ops that could not be submitted with EBADF.
    void fail_unsubmitted(OpState* head, int error) noexcept;
    /// Whether requests are in the ring or waiting; sq_mutex_ held.
    bool busy_locked() const noexcept {
        return in_ring_ != 0 || finishing_ != 0 || backlog_head_ != nullptr ||
               fs_backlog_head_ != nullptr;
    }

    io_uring ring_{};
    bool ring_ready_ = false;
    bool polled_ = false;
    int event_fd_ = -1;
    uint32_t capacity_ = 0;                  // requests both queues always have room for (see setup)
    unsigned long loop_thread_ = 0;          // PyThread ident of the loop's thread
    pid_t loop_tid_ = 0;                     // the kernel's id of the loop's thread
    std::atomic<bool> watched_{false};      // read by any submitting thread
    PyObject* loop_ref_ = nullptr;           // weak reference to the loop (strong if it takes none)
    PyObject* reader_ = nullptr;             // the callback the loop runs when the eventfd is readable
    std::chrono::steady_clock::time_point turn_end_{};  // a turn budget after the loop last ran the reader

    std::mutex sq_mutex_;
    uint32_t in_ring_ = 0;                   // guarded by sq_mutex_
    uint32_t finishing_ = 0;                 // guarded by sq_mutex_; reaped, not yet finished
    OpState* backlog_head_ = nullptr;        // guarded by sq_mutex_
    OpState* backlog_tail_ = nullptr;        // guarded by sq_mutex_
    FsOp* fs_backlog_head_ = nullptr;        // guarded by sq_mutex_
    FsOp* fs_backlog_tail_ = nullptr;        // guarded by sq_mutex_
    std::shared_ptr<UringInstance> self_;    // guarded by sq_mutex_; set while busy
    int workers_cpu_ = -1;                   // guarded by sq_mutex_; where the loop's workers run, -1: anywhere
    bool drained_ = false;                   // guarded by sq_mutex_; nothing reaps any more
    /// How often the threads are listed at most while the program's own come and go.
    static constexpr std::chrono::seconds kFindWorkersEvery{1};
    std::vector<pid_t> workers_;             // guarded by sq_mutex_; the kernel's workers of the loop's thread, as last found
    nlink_t threads_seen_ = 0;               // guarded by sq_mutex_; the task directory's link count then
    std::chrono::steady_clock::time_point workers_found_at_{};  // guarded by sq_mutex_
    bool listed_once_ = false;               // guarded by sq_mutex_; workers_ has been listed
    bool workers_settled_ = false;           // guarded by sq_mutex_; the last listing found no new or ended worker

    std::mutex cq_mutex_;

    // Release/acquire: a thread that sees stopped_ also sees what stop() did before.
    std::atomic<bool> stopped_{false};
    // Tells the completion thread to leave once nothing is in flight.
    std::atomic<bool> stopping_{false};
    std::thread completion_thread_;
};

}  // namespace quillmar
