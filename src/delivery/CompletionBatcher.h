// Delivery of finished operations to their event loop's thread, one wake-up per batch.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmar {

/// What a batcher does with a finished operation posted to it, given by the layer that
/// made the operation: the batcher knows no kind of operation.
struct PostedCalls {
    /// Resolves the op's future on the loop's thread, with the GIL, from `how` and
    /// `value` as they were posted; frees the op.
    void (*settle)(void* op, uint8_t how, int64_t value) noexcept;
    /// Frees an op that can never be completed (its loop is gone). Needs the GIL.
    void (*discard)(void* op) noexcept;
};

/// The per-loop queue of (callable, argument) pairs that a drain on the loop thread calls.
///
/// The batcher does not keep its loop alive: it names the loop through a weak reference
/// (a strong one only for a loop that takes no weak references), so a loop that its
/// program has let go is freed, and the registry forgets its batcher with it.
///
/// Ownership is shared: the registry, every backend bound to the loop, and the batcher
/// itself while a drain request is outstanding (so a drain that the loop runs later
/// still finds it) each hold a reference. Its Python references are released by
/// whichever holder drops the last one, always with the GIL held.
///
/// Thread safety: `mutex_` guards `pending_`, `drain_scheduled_` and `self_`; the other
/// members are set at creation and only read afterwards. The GIL is always taken before
/// `mutex_`, and no Python code runs or object is released while `mutex_` is held.
class CompletionBatcher : public std::enable_shared_from_this<CompletionBatcher> {
public:
    /// Builds the batcher of `loop`; throws std::runtime_error when the loop has no
    /// call_soon_threadsafe. Needs the GIL.
    static std::shared_ptr<CompletionBatcher> create(PyObject* loop);

    CompletionBatcher() = default;
    ~CompletionBatcher();
    CompletionBatcher(const CompletionBatcher&) = delete;
    CompletionBatcher& operator=(const CompletionBatcher&) = delete;

    /// Queues a pair, taking both references; true when the queue has reached a full batch.
    bool enqueue(PyObject* callable, PyObject* argument) noexcept;
    /// Asks the loop to run a drain unless one is already requested. Needs the GIL.
    void schedule_drain() noexcept;
    /// Calls every queued pair in arrival order; runs on the loop thread.
    void drain() noexcept;
    /// The loop has been freed: see give_up. Needs the GIL.
    void on_loop_gone() noexcept;
    /// The loop has been closed (it never runs again): see give_up. Needs the GIL.
    void on_loop_closed() noexcept;
    /// Whether the loop has been closed or freed. Needs the GIL.
    bool loop_closed() noexcept;
    /// When the loop has been closed or freed, gives up what is kept for it (see
    /// give_up) and has the registry forget this batcher; true then. Needs the GIL.
    bool give_up_if_loop_closed() noexcept;

    /// Has the loop watch an eventfd of this batcher, so that engine threads can hand
    /// finished ops over without the GIL (see post). Does nothing for a loop that cannot
    /// watch a descriptor. Needs the GIL, on the loop's thread.
    void enable_posting() noexcept;
    /// Whether post() can be used.
    bool posting() const noexcept { return posting_.load(std::memory_order_acquire); }
    /// Hands a finished op (a file's, already counted by its backend's retire, or a
    /// file-system operation whose steps are done) to the loop, which resolves it on its
    /// own thread through `calls`, in the order ops were posted. Needs no GIL. At most
    /// one wake-up of the loop is outstanding. False when it could not be queued (no
    /// memory, or the loop can take nothing any more).
    bool post(void* op, const PostedCalls& calls, uint8_t how = 0, int64_t value = 0) noexcept;
    /// Until when the loop's thread may complete operations inline: a turn budget
    /// (turn_budget) after the loop last ran the reader of posted ops.
    std::chrono::steady_clock::time_point turn_end() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(turn_end_.load(std::memory_order_relaxed)));
    }

private:
    using Pair = std::pair<PyObject*, PyObject*>;
    struct Posted {
        void* op;
        const PostedCalls* calls;
        uint8_t how;
        int64_t value;
    };

    /// Runs on the loop's thread when the eventfd is readable: resolves posted ops.
    void on_readable() noexcept;
    /// Lets go of everything kept for the loop, which can take nothing any more: the
    /// queued pairs and posted ops are dropped (with their futures, and the loop those
    /// keep alive), the eventfd is closed (unwatched first while the loop lives), and
    /// nothing is queued or posted from now on. Needs the GIL.
    void give_up(bool loop_alive) noexcept;
    /// Wakes the loop for what was posted, unless a wake-up is outstanding; mutex_ held.
    void wake_locked() noexcept;

    /// A new reference to the loop, or null once it has been freed.
    PyObject* loop() const noexcept;

    PyObject* loop_ref_ = nullptr;  // a weak reference to the loop, or the loop itself
    PyObject* drain_callback_ = nullptr;
    uint32_t max_batch_ = 64;

    std::mutex mutex_;
    std::vector<Pair> pending_;                  // guarded by mutex_
    bool drain_scheduled_ = false;               // guarded by mutex_
    std::shared_ptr<CompletionBatcher> self_;    // guarded by mutex_; set while a drain is requested
    std::vector<Posted> posted_;                 // guarded by mutex_
    bool wake_pending_ = false;                  // guarded by mutex_
    bool closed_ = false;                        // guarded by mutex_; set by give_up

    // Set up once, on the loop's thread with the GIL; read by engine threads after
    // posting_ is seen set (release/acquire), under mutex_ once give_up may close it.
    int event_fd_ = -1;
    unsigned long loop_thread_ = 0;              // the thread that runs the loop
    PyObject* reader_ = nullptr;                 // the callback the loop runs; GIL
    bool posting_tried_ = false;                 // GIL
    std::atomic<bool> posting_{false};
    // Relaxed: a hint for how long inline work may go on, not an ordering of memory.
    std::atomic<int64_t> turn_end_{0};
};

/// How long a loop's thread may go on completing operations inline (without a trip
/// through its loop) once the loop has had a turn: one and a half of the interpreter's
/// switch intervals, at least 2 ms. Needs the GIL.
std::chrono::steady_clock::duration turn_budget() noexcept;
/// Has `loop` stop watching `fd`, then closes `fd`. A running loop's watchers may only
/// be changed on its own thread (uvloop aborts otherwise), so from any other thread the
/// change and the close are handed to the loop through call_soon_threadsafe; the number
/// stays ours until then, so the loop never watches a number reused meanwhile. A closed
/// loop, or null, is changed at once. Needs the GIL.
void unwatch_and_close(PyObject* loop, int fd, unsigned long loop_thread) noexcept;
/// The batcher of `loop`, created on first use. Needs the GIL.
std::shared_ptr<CompletionBatcher> get_batcher(PyObject* loop);
/// When `loop` has been closed, its batcher gives up what it keeps for the loop and is
/// forgotten. Needs the GIL.
void forget_batcher_if_closed(PyObject* loop) noexcept;
/// Forgets the batchers of closed loops; each is destroyed once no file or request
/// refers to it. Needs the GIL.
void forget_closed_batchers() noexcept;
/// Forgets every batcher, those of loops still running too (at exit); each is destroyed
/// once no file or request refers to it. Needs the GIL.
void destroy_all_batchers() noexcept;
/// In a child after fork: reinitialises the registry's lock and forgets the parent's
/// batchers. Needs the GIL.
void reset_batchers_after_fork() noexcept;
/// Whether `future` is done (cancelled, usually); false when it cannot say. Needs the GIL.
bool future_is_done(PyObject* future) noexcept;
/// Calls `callable(argument)` on the loop's thread and releases both; see end_delivery.
/// Needs the GIL.
void deliver_now(PyObject* callable, PyObject* argument) noexcept;
/// Takes the result of resolving a future on its loop's thread: a future that is
/// already done (cancelled, usually), or one of a closed loop (that of `via`), drops
/// the value silently; any other error is printed. Needs the GIL.
void end_delivery(PyObject* call_result, CompletionBatcher* via = nullptr) noexcept;

}  // namespace quillmar
