#include "threadpool/GlobalThreadPool.h"

namespace quillmar {

GlobalThreadPool& GlobalThreadPool::instance() {
    static GlobalThreadPool pool;
    return pool;
}

GlobalThreadPool::~GlobalThreadPool() { stop(); }

void GlobalThreadPool::ensure_started(uint32_t count) {
    if (started_workers_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(queue_mutex_);
    // The list, not the counter, decides: after a partly failed start the workers that
    // did start keep serving until the next stop.
    if (!workers_.empty()) return;
    workers_.reserve(count);
    if (count == 0) return;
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

void GlobalThreadPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        tasks_.push_back(std::move(task));
    }
    queue_cv_.notify_one();
}

void GlobalThreadPool::stop() {
    if (started_workers_.exchange(0, std::memory_order_acq_rel) == 0) return;
    for (auto& worker : workers_) worker.request_stop();
    // Wake the idle workers only after the request, and after taking the mutex once: a
    // worker checks its token under the mutex, so it either saw the request or is
    // already waiting and gets this notify.
    { std::lock_guard lock(queue_mutex_); }
    queue_cv_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    std::lock_guard lock(queue_mutex_);
    workers_.clear();
}

uint32_t GlobalThreadPool::started_workers() const noexcept {
    return started_workers_.load(std::memory_order_acquire);
}

size_t GlobalThreadPool::queued() const {
    std::lock_guard lock(queue_mutex_);
    return tasks_.size();
}

void GlobalThreadPool::worker_loop(std::stop_token token) {
    while (!token.stop_requested()) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            while (tasks_.empty()) {
                if (token.stop_requested()) return;
                // A bounded wait, so that a stop request that raced with the notify is
                // still seen within one interval.
                queue_cv_.wait_until(lock, std::chrono::steady_clock::now() + kIdleWait);
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (task) task();
    }
}

}  // namespace quillmar
