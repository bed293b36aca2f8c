#include "threadpool/GlobalThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>

#include "config/GlobalConfig.h"

namespace quillmar {

GlobalThreadPool& GlobalThreadPool::instance() {
    static GlobalThreadPool pool;
    return pool;
}

uint32_t GlobalThreadPool::default_size(uint32_t configured) noexcept {
    if (configured != 0) return configured;
    const uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min(2 * cpus, 16u);
}

GlobalThreadPool::~GlobalThreadPool() { stop(); }

void GlobalThreadPool::ensure_started(uint32_t count) {
    if (started_workers_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(queue_mutex_);
    // The list, not the counter, decides: after a partly failed start the workers that
    // did start keep serving until the next stop.
    if (!workers_.empty()) return;
    start_locked(count);
}

uint32_t GlobalThreadPool::configured_count() {
    return default_size(GlobalConfig::instance().io_worker_count());
}

void GlobalThreadPool::start_locked(uint32_t count) {
    workers_.reserve(count);
    if (count == 0) return;
    ran_ = true;
    try {
        for (uint32_t i = 0; i < count; ++i)
            workers_.emplace_back([this](std::stop_token token) { worker_loop(std::move(token)); });
    } catch (...) {
        // Count the workers that did start, so that stop() still stops and joins them.
        started_workers_.store(static_cast<uint32_t>(workers_.size()), std::memory_order_release);
        throw;
    }
    started_workers_.store(count, std::memory_order_release);
}

void GlobalThreadPool::submit(std::function<void()> task, int cpu) {
    bool restart;
    {
        std::lock_guard lock(queue_mutex_);
        tasks_.push_back(Task{std::move(task), cpu});
        // Tested under the same lock that stop() takes the workers away with, so a task
        // is either seen by a worker that drains the queue before leaving, or finds the
        // list empty and starts new workers. A worker that is leaving and queues work (a
        // task it released) runs that work itself before it leaves: a stop then leaves
        // no worker behind that its own draining started.
        const auto me = std::this_thread::get_id();
        restart = workers_.empty() && ran_ &&
                  std::find(leaving_.begin(), leaving_.end(), me) == leaving_.end();
    }
    if (restart) {
        const uint32_t count = configured_count();
        std::lock_guard lock(queue_mutex_);
        // A failed start leaves the task queued for the next start that succeeds; the
        // caller has handed its work over and cannot take it back.
        if (workers_.empty()) {
            try {
                start_locked(count);
            } catch (...) {
            }
        }
    }
    queue_cv_.notify_one();
}

void GlobalThreadPool::stop() {
    if (started_workers_.exchange(0, std::memory_order_acq_rel) == 0) return;
    std::vector<std::jthread> leaving;
    {
        std::lock_guard lock(queue_mutex_);
        leaving.swap(workers_);
        try {
            for (auto& worker : leaving) leaving_.push_back(worker.get_id());
        } catch (...) {
            // Not remembered: work such a worker queues starts a fresh set instead.
        }
    }
    for (auto& worker : leaving) worker.request_stop();
    // Wake the idle workers only after the request, and after taking the mutex once: a
    // worker checks its token under the mutex, so it either saw the request or is
    // already waiting and gets this notify.
    { std::lock_guard lock(queue_mutex_); }
    queue_cv_.notify_all();
    for (auto& worker : leaving)
        if (worker.joinable()) worker.join();
}

void GlobalThreadPool::reset_after_fork() noexcept {
    // The parent's threads do not exist here: their handles must never be joined or
    // destroyed, and the queue may have been mid-change under a lock that no thread of
    // this process will release. Building fresh members over the old ones leaks the old
    // storage, which belongs to the parent's work anyway.
    new (&queue_mutex_) std::mutex();
    new (&queue_cv_) std::condition_variable();
    new (&workers_) std::vector<std::jthread>();
    new (&tasks_) std::deque<Task>();
    new (&leaving_) std::vector<std::thread::id>();
    started_workers_.store(0, std::memory_order_relaxed);
    working_.store(0, std::memory_order_relaxed);  // the parent's work is not under way here
}

uint32_t GlobalThreadPool::started_workers() const noexcept {
    return started_workers_.load(std::memory_order_acquire);
}

size_t GlobalThreadPool::queued() const {
    std::lock_guard lock(queue_mutex_);
    return tasks_.size();
}

void GlobalThreadPool::worker_loop(std::stop_token token) {
    // The CPUs this worker may use when a task names none, and the one it is held on
    // now (-1 while it is not held).
    cpu_set_t home;
    const bool movable = pthread_getaffinity_np(pthread_self(), sizeof home, &home) == 0;
    int held_on = -1;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queue_mutex_);
            // A stopping worker leaves only once the queue is empty, so that a stop never
            // strands work that callers are waiting for.
            while (tasks_.empty()) {
                if (token.stop_requested()) {
                    std::erase(leaving_, std::this_thread::get_id());
                    return;
                }
                // A bounded wait, so that a stop request that raced with the notify is
                // still seen within one interval.
                queue_cv_.wait_until(lock, std::chrono::steady_clock::now() + kIdleWait);
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (movable && task.cpu != held_on) {
            // A CPU the process may not use is refused, and the worker stays where it is.
            if (task.cpu >= 0 && task.cpu < CPU_SETSIZE) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(task.cpu, &one);
                if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) held_on = task.cpu;
            } else if (pthread_setaffinity_np(pthread_self(), sizeof home, &home) == 0) {
                held_on = -1;
            }
        }
        if (task.run) task.run();
    }
}

}  // namespace quillmar
