// The process-wide pool of worker threads that runs blocking file calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillmar {

/// A FIFO of opaque tasks served by a fixed set of workers, started lazily and stoppable.
/// A task may name the CPU it is to run on: its worker moves there for it, and back to
/// the CPUs it started with for a task that names none.
///
/// Thread safety: `queue_mutex_` guards `tasks_`, `workers_`, `leaving_` and `ran_`;
/// `started_workers_` and `working_` are atomics read without it. The mutex is a leaf:
/// tasks run outside it, and the configuration is read before it is taken.
class GlobalThreadPool {
public:
    /// How long an idle worker sleeps before looking at its stop token again.
    static constexpr std::chrono::milliseconds kIdleWait{50};

    /// The process-wide pool; stopped and destroyed at process exit.
    static GlobalThreadPool& instance();
    /// The number of workers to start for the configured `io_worker_count`: 0 picks
    /// twice the number of CPUs, at most 16.
    static uint32_t default_size(uint32_t configured) noexcept;

    /// default_size() of the io_worker_count configured now.
    static uint32_t configured_count();

    GlobalThreadPool() = default;
    ~GlobalThreadPool();
    GlobalThreadPool(const GlobalThreadPool&) = delete;
    GlobalThreadPool& operator=(const GlobalThreadPool&) = delete;

    /// Starts `count` workers unless the pool already runs; 0 starts none.
    void ensure_started(uint32_t count);
    /// Queues a task, to run on `cpu` (-1: on any CPU the process may use), and wakes one
    /// worker. A stopped pool that ran before is started again, with the number of
    /// workers configured now, so that no task waits for a start that may never come.
    void submit(std::function<void()> task, int cpu = -1);
    /// Stops and joins every worker once the queue is empty: every task queued before
    /// (or while) it runs is run, by the leaving workers when they queue it themselves.
    /// Tasks submitted meanwhile by other threads may start a fresh set.
    void stop();
    /// In a child after fork: forgets the parent's workers and queue, which the child
    /// does not have, and reinitialises the locks. Only the forking thread exists then.
    void reset_after_fork() noexcept;

    /// Counts the work of a task as under way, from its submission; true when no other
    /// was. Callers use it to decide where the task runs (see submit).
    bool begin_work() noexcept { return working_.fetch_add(1, std::memory_order_relaxed) == 0; }
    /// Counts that work as done.
    void end_work() noexcept { working_.fetch_sub(1, std::memory_order_relaxed); }

    /// Workers started by the last start (fewer than asked if it failed part way), 0
    /// while stopped.
    uint32_t started_workers() const noexcept;
    /// Tasks waiting in the queue.
    size_t queued() const;

private:
    struct Task {
        std::function<void()> run;
        int cpu = -1;  ///< where it runs, or -1
    };

    void worker_loop(std::stop_token token);
    /// Starts `count` workers; queue_mutex_ held and workers_ empty.
    void start_locked(uint32_t count);

    std::vector<std::jthread> workers_;           // guarded by queue_mutex_
    mutable std::mutex queue_mutex_;
    std::deque<Task> tasks_;                      // guarded by queue_mutex_
    std::condition_variable queue_cv_;
    bool ran_ = false;                            // guarded by queue_mutex_; it has started once
    std::vector<std::thread::id> leaving_;        // guarded by queue_mutex_; workers a stop let go
    // Acquire/release pairs the fast path of ensure_started with the start that set it;
    // stop clears it with an exchange so that only one of two concurrent stops proceeds.
    std::atomic<uint32_t> started_workers_{0};
    // Relaxed: a count that only decides where tasks run, ordering nothing.
    std::atomic<int> working_{0};
};

}  // namespace quillmar
