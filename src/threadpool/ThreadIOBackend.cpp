// Lock order: bind_mutex_, then the batcher registry's mutex. state_mutex_ is a leaf.
// No mutex is held while Python code runs or a Python object is released.
#include "threadpool/ThreadIOBackend.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "delivery/CompletionBatcher.h"
#include "delivery/PyGlobals.h"
#include "lifetime/ExitGate.h"
#include "threadpool/GlobalThreadPool.h"

namespace nb = nanobind;

namespace quillmar {
ThreadIOBackend::ThreadIOBackend(const OpenedFile& file) : IOBackendBase(file) {}

ThreadIOBackend::~ThreadIOBackend() { _close_impl(); }

void ThreadIOBackend::ensure_bound() {
    if (bind_loop()) {
        batcher->enable_posting();
        GlobalThreadPool::instance().ensure_started(GlobalThreadPool::configured_count());
    }
}

void ThreadIOBackend::reset_engine_after_fork() noexcept {}

void ThreadIOBackend::submit(OpState* op, Transfer kind, bool by_caller) {
    // An idle CPU of a virtual machine sleeps, and waking it costs tens of microseconds:
    // a worker and a loop on different CPUs each paid that for every lone task, the
    // worker to run it and the loop to take its result (64 KiB writes awaited one by one
    // took 70-80 us apart, 18 us on one CPU, on an idle machine). A task that nothing
    // else runs beside is one the loop only waits for, so it runs on the loop's CPU,
    // which the loop leaves free meanwhile. Several at once spread over the CPUs again.
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    const bool alone = pool.begin_work();
    const int cpu =
        alone && by_caller && PyThread_get_thread_ident() == loop_thread_ ? sched_getcpu() : -1;
    // A pool stopped by cleanup starts again here for files bound before it.
    // Two words, so the task fits in std::function without an allocation.
    pool.submit([op, kind] { static_cast<ThreadIOBackend*>(op->backend.get())->run(op, kind); },
                cpu);
}

int ThreadIOBackend::transfer(OpState* op, Transfer kind, uint64_t& done) noexcept {
    return run_blocking(op, kind == Transfer::Read, kind == Transfer::Sync, done);
}

void ThreadIOBackend::run(OpState* op, Transfer kind) {
    uint64_t done = 0;
    const int error = kind == Transfer::Truncate ? run_held_truncate(op) : transfer(op, kind, done);
    // Counted off before the loop can hear of the result and hand over its next task.
    GlobalThreadPool::instance().end_work();

    // Find the work this op was holding back before completing it, since the completion
    // may drop the last reference to this backend. That work is submitted after the
    // op's own result is queued, so its future resolves first; each held op keeps this
    // backend alive for its own submission.
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = ended_locked(op, done, error != 0);
    }
    Outcome how = Outcome::Done;
    if (error != 0) {
        how = kind == Transfer::Sync       ? Outcome::SyncFailed
              : kind == Transfer::Truncate ? Outcome::TruncateFailed
                                           : Outcome::Failed;
    }
    end(op, how, error != 0 ? int64_t(error) : int64_t(done));
    submit_released(released);
}

void ThreadIOBackend::submit_released(OpState* chain) {
    while (chain != nullptr) {
        OpState* op = std::exchange(chain, std::exchange(chain->chain_next, nullptr));
        auto* backend = static_cast<ThreadIOBackend*>(op->backend.get());
        switch (OpOrder::Kind(op->order_kind)) {
            case OpOrder::Kind::Read:
                backend->submit(op, Transfer::Read);
                break;
            case OpOrder::Kind::Write:
                backend->submit(op, backend->append_ ? Transfer::Append : Transfer::Write);
                break;
            case OpOrder::Kind::Sync:
                backend->submit(op, Transfer::Sync);
                break;
            case OpOrder::Kind::Truncate:
                backend->submit(op, Transfer::Truncate);
                break;
        }
    }
}

void ThreadIOBackend::end(OpState* op, Outcome how, int64_t value) {
    CompletionBatcher* to = op->batcher.get();
    retire();
    // Once posted, the loop may resolve the op and free this backend at any moment.
    if (to != nullptr && to->posting() && post(*to, op, how, value)) return;
    settle(op, how, value, false);
}

bool ThreadIOBackend::read_cached(OpState* op) noexcept {
    // Only on the loop's own thread, and only while the loop has had a turn lately: a
    // task whose reads all come from the cache must still let the others run, on its
    // loop and on other threads (see turn_budget).
    // A large copy, even from the cache, would hold the loop: it goes to a worker.
    constexpr uint64_t kInlineLimit = 1 << 20;
    CompletionBatcher* to = op->batcher.get();
    if (!nowait_reads_ || op->offset < 0 || op->to_end || op->length > kInlineLimit ||
        to == nullptr || !to->posting() ||
        PyThread_get_thread_ident() != loop_thread_ ||
        std::chrono::steady_clock::now() > to->turn_end())
        return false;
    const int64_t n = io_.read_cached(op->data(), op->length, op->offset);
    if (n < 0) {
        // EAGAIN: not all in memory. A file system that refuses the flag is not asked
        // again.
        if (n == -EOPNOTSUPP || n == -EINVAL) nowait_reads_ = false;
        return false;
    }
    if (uint64_t(n) < op->length && n != 0) {
        op->progress = uint64_t(n);
        return false;
    }
    // All of it, or nothing at all because the file ends here.
    drop_descriptor_hold(op);
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = ended_locked(op, uint64_t(n), false);
    }
    complete_op(op, n, true);
    submit_released(released);
    return true;
}

void ThreadIOBackend::issue_read(OpState* op) {
    if (!read_cached(op)) submit(op, Transfer::Read, true);
}

void ThreadIOBackend::issue_write(OpState* op) {
    submit(op, append_ ? Transfer::Append : Transfer::Write, true);
}

void ThreadIOBackend::issue_sync(OpState* op) { submit(op, Transfer::Sync, true); }

void ThreadIOBackend::issue_truncate(OpState* op) { submit(op, Transfer::Truncate); }

void ThreadIOBackend::let_go_after_close() noexcept {
    if (owns_fd) fd = -1;
}

void ThreadIOBackend::_close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) return;
    forget_parent_after_fork();

    if (close_timeout_ms > 0) {
        // Back off 1, 2, 4 ... 32 ms with the GIL released, so that workers can take it
        // to complete their operations.
        uint32_t step = 1, total = 0;
        while (in_flight.load(std::memory_order_seq_cst) > 0) {
            {
                const ExitGate::Released unlocked;
                std::this_thread::sleep_for(std::chrono::milliseconds(step));
            }
            total += step;
            step = std::min(step * 2, 32u);
            if (total >= close_timeout_ms) break;
        }
    }

    // Whatever is still queued or running after the wait never reaches the descriptor
    // number again: queued calls find it closed, and a call already in the kernel keeps
    // our descriptor (the opened one, or our private duplicate of an adopted one) open
    // until it ends, when it is closed. So the close returns now, without waiting.
    leave_offset_at_position();
    close_descriptor();
    if (owns_fd) fd = -1;
    // Results of a closed loop, posted by now, are dropped with its batcher.
    let_go_of_closed_loop();
}

}  // namespace quillmar
