// Lock order: bind_mutex_, then the batcher registry's or the ring registry's mutex.
// state_mutex_ is a leaf. No mutex is held while Python code runs.
#include "uring/IOUringBackend.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <utility>

#include <nanobind/nanobind.h>

#include "config/GlobalConfig.h"
#include "delivery/CompletionBatcher.h"
#include "delivery/PyGlobals.h"
#include "fs/MountTable.h"
#include "threadpool/GlobalThreadPool.h"
#include "uring/UringInstance.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

struct CachestatRange {
    uint64_t off;
    uint64_t len;
};
struct Cachestat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
// cachestat(2), Linux 6.5: the same number on every architecture.
constexpr long kCachestat = 451;

// Cleared once the kernel refuses cachestat (older than 6.5, or filtered out); relaxed,
// since a thread that still asks is only refused again.
std::atomic<bool> g_cachestat{true};

// Whether every page of the range is in the page cache (a page still being read counts;
// the read then finds it not ready), asked without starting any I/O. True when the
// kernel cannot say: the read is then tried.
bool all_cached(int fd, uint64_t length, int64_t offset) noexcept {
    if (!g_cachestat.load(std::memory_order_relaxed)) return true;
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t first = uint64_t(offset) / page;
    const uint64_t pages = (uint64_t(offset) + length + page - 1) / page - first;
    CachestatRange range{first * page, pages * page};
    Cachestat stat{};
    if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS || errno == EPERM) g_cachestat.store(false, std::memory_order_relaxed);
        return true;
    }
    return stat.nr_cache >= pages;
}

}  // namespace

IOUringBackend::IOUringBackend(const OpenedFile& file)
    : IOBackendBase(file), inline_safe_(file.on_ring) {}

IOUringBackend::~IOUringBackend() { _close_impl(); }

void IOUringBackend::reset_engine_after_fork() noexcept {
    // The parent's ring is shared memory with the parent: this file must never touch
    // it again. The reference is dropped without running anything of the ring's.
    new (&instance_) std::shared_ptr<UringInstance>();
}

void IOUringBackend::ensure_bound() {
    const bool rebound = bind_loop();
    // The loop this file leaves has been closed and will never run its ring's reader
    // again: what is still in that ring is reaped by a thread from now on, so that it
    // ends, and the work held behind it runs.
    if (rebound && instance_) instance_->on_loop_closed();
    if (!is_open.load(std::memory_order_acquire)) return;  // a closed file needs no ring
    if (!rebound && (pooled_ || (instance_ && !instance_->stopped()))) return;
    GlobalConfig& config = GlobalConfig::instance();
    const bool sqpoll = config.io_uring_sqpoll();
    const uint32_t depth = config.io_uring_queue_depth();
    auto acquired = UringInstance::acquire(loop_, depth, sqpoll);
    if (!acquired) {
        // No ring can be had for this loop now (the process is out of descriptors, say):
        // the worker pool serves the file while it stays on this loop, and the next loop
        // it moves to tries for a ring again.
        batcher->enable_posting();
        GlobalThreadPool::instance().ensure_started(GlobalThreadPool::configured_count());
        instance_.reset();
        pooled_ = true;
        return;
    }
    pooled_ = false;
    instance_ = std::move(acquired);
}

void IOUringBackend::issue_pooled(OpState* op) {
    try {
        GlobalThreadPool& pool = GlobalThreadPool::instance();
        pool.ensure_started(GlobalThreadPool::configured_count());
        pool.submit([op] { static_cast<IOUringBackend*>(op->backend.get())->run_pooled(op); });
    } catch (...) {
        // No worker can be had: the op fails as the kernel's refusal would.
        static_cast<IOUringBackend*>(op->backend.get())->end_pooled(op, ENOMEM, 0);
    }
}

void IOUringBackend::run_pooled(OpState* op) {
    const auto kind = Request(op->request);
    uint64_t done = 0;
    const int error = kind == Request::Truncate
                          ? run_held_truncate(op)
                          : run_blocking(op, kind == Request::Read, kind == Request::Sync, done);
    end_pooled(op, error, done);
}

void IOUringBackend::end_pooled(OpState* op, int error, uint64_t done) {
    const auto kind = Request(op->request);
    // The work this op held back is taken before its completion, which may drop the
    // last reference to this backend; each held op keeps it alive for its own issue.
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = ended_locked(op, done, error != 0);
    }
    Outcome how = Outcome::Done;
    if (error != 0)
        how = kind == Request::Sync       ? Outcome::SyncFailed
              : kind == Request::Truncate ? Outcome::TruncateFailed
                                          : Outcome::Failed;
    const int64_t value = error != 0 ? int64_t(error) : int64_t(done);
    CompletionBatcher* to = op->batcher.get();
    retire();
    if (to == nullptr || !to->posting() || !post(*to, op, how, value)) settle(op, how, value, false);
    while (released != nullptr) {
        OpState* next = std::exchange(released, std::exchange(released->chain_next, nullptr));
        switch (OpOrder::Kind(next->order_kind)) {
            case OpOrder::Kind::Read: next->request = uint8_t(Request::Read); break;
            case OpOrder::Kind::Write: next->request = uint8_t(Request::Write); break;
            case OpOrder::Kind::Sync: next->request = uint8_t(Request::Sync); break;
            case OpOrder::Kind::Truncate: next->request = uint8_t(Request::Truncate); break;
        }
        issue_pooled(next);
    }
}

void IOUringBackend::finish_request(OpState* op, int result, bool here, bool held,
                                    UringInstance& ring) noexcept {
    if (held) io_.release();
    drop_descriptor_hold(op);  // a held op refused by a drained ring never made its call
    const auto kind = Request(op->request);
    bool starved = false;
    if (kind != Request::Sync && result > 0) {
        op->progress += uint64_t(result);
        // A request the kernel cut short (at its per-call limit, or for any other reason)
        // is continued until the planned range is done, as a plain read or write loop
        // would: only the end of the file (0) or an error ends it early. A caller that
        // reads on after a short read then starts where the data ended.
        const int more = op->goes_on(uint64_t(result));
        if (more > 0) {
            ring.submit(op);
            return;
        }
        if (more < 0) {
            result = more;
            starved = true;  // a read to the end that found no room: it fails
        }
    }

    // The op ends. Work it was holding back is taken now, since the completion may
    // drop the last reference to this backend; it is issued after the op's own result
    // is handed over, so that result comes first. Each held op keeps the backend alive.
    const bool failed = result < 0 && (kind == Request::Sync || op->progress == 0 || starved);
    OpState* released;
    {
        std::lock_guard lock(state_mutex_);
        released = ended_locked(op, op->progress, failed);
    }
    if (failed && kind == Request::Truncate)
        fail_op_with(op, py_globals.OSError, -result, "truncate failed", here);
    else if (failed)
        fail_op(op, -result, here);
    else
        complete_op(op, int64_t(op->progress), here);
    // The completion may have dropped the last reference to this backend; the ops it
    // released each hold one, so only with some is it still here.
    if (released != nullptr) issue_released(released, ring);
}

void IOUringBackend::issue_released(OpState* chain, UringInstance& ring) noexcept {
    while (chain != nullptr) {
        OpState* op = std::exchange(chain, std::exchange(chain->chain_next, nullptr));
        switch (OpOrder::Kind(op->order_kind)) {
            case OpOrder::Kind::Read:
                op->request = uint8_t(Request::Read);
                ring.submit(op);
                break;
            case OpOrder::Kind::Write:
                op->request = uint8_t(Request::Write);
                ring.submit(op);
                break;
            case OpOrder::Kind::Sync:
                op->request = uint8_t(Request::Sync);
                ring.submit(op);
                break;
            case OpOrder::Kind::Truncate:
                issue_truncate_on(op, ring);
                break;
        }
    }
}

UringInstance& IOUringBackend::live_ring() noexcept {
    // The ring was checked when the operation began, but Python code may have run since
    // (making its future), and a cleanup() on another thread may have stopped the ring
    // meanwhile. A stop begins with the GIL held, as this does, so a ring seen running
    // here takes the request before the stop and drains it.
    if (instance_->stopped()) {
        GlobalConfig& config = GlobalConfig::instance();
        try {
            if (auto fresh = UringInstance::acquire(loop_, config.io_uring_queue_depth(),
                                                    config.io_uring_sqpoll()))
                instance_ = std::move(fresh);
        } catch (...) {
            // No new ring: the stopped one refuses the request, which fails with
            // ECANCELED, as a request cut off by the stop would.
        }
    }
    return *instance_;
}

void IOUringBackend::issue_read(OpState* op) {
    op->request = uint8_t(Request::Read);
    if (pooled_) return issue_pooled(op);
    UringInstance& ring = live_ring();
    if (read_cached(op, ring)) return;
    ring.submit(op);
}

bool IOUringBackend::read_cached(OpState* op, UringInstance& ring) noexcept {
    // What the page cache holds is read here at once, where the file system refuses to
    // wait for the rest, and the rest goes to the ring. A polled ring never completes a
    // request inside the submission: the kernel thread takes it up later, and the result
    // comes back through the loop. An unpolled ring does complete a cached read inside
    // the submission, but a plain read costs the loop's thread less (4 KiB cached reads:
    // 366-391k a second against 306k through the ring, idle machine).
    if (!inline_safe_ || !nowait_reads_ || op->offset < 0 ||
        op->length > UringInstance::kInlineLimit || !ring.on_loop_thread())
        return false;
    if (!ring.polled()) {
        // Once the loop's turn is over, the read goes to the ring, whose completion
        // comes back through the loop and starts the loop's next turn there: the other
        // tasks of the loop run first.
        if (!ring.inline_turn()) return false;
        // The ring tries the cache inside the submission itself, so while reads miss
        // it, asking first only adds a system call to each: it is asked again only every
        // kRetryAfterMisses reads.
        if (missed_ && ++misses_skipped_ < kRetryAfterMisses) return false;
    }
    misses_skipped_ = 0;
    const int d = acquire_descriptor_for(op);
    if (d < 0) return false;  // the ring reports the closed file
    // A read with RWF_NOWAIT of pages missing from the cache starts reading them from
    // the disk before it refuses, and starting a disk read costs the loop's thread about
    // 10 us (4 KiB reads of an evicted file, 128 at a time), where the polling thread
    // would have paid it. After a read that found data missing, the next one first asks
    // whether its pages are all cached, which starts nothing; after a read the cache
    // served, it tries at once, as the next is most likely served too.
    int64_t n = -EAGAIN;
    if (!missed_ || all_cached(d, op->length, op->offset))
        n = IoDescriptor::read_cached_at(d, op->data(), op->length, op->offset);
    io_.release();
    missed_ = n == -EAGAIN || (n > 0 && uint64_t(n) < op->length);
    if (n < 0) {
        // EAGAIN: not all in memory. A file system that refuses the flag is not asked
        // again.
        if (n == -EOPNOTSUPP || n == -EINVAL) nowait_reads_ = false;
        return false;
    }
    // All of it, the part up to the end of the file, or the part the cache holds, whose
    // rest is read on the ring. Once the loop's turn is over, the result goes through
    // the loop, so that the task waits for it there and the loop gets its next turn;
    // the polling thread is left alone, free to sleep while only the cache is read.
    const bool here = ring.inline_turn();
    if (!here) ring.begin_turn();
    finish_request(op, int(n), here, false, ring);
    return true;
}

void IOUringBackend::issue_write(OpState* op) {
    op->request = uint8_t(Request::Write);
    if (pooled_) return issue_pooled(op);
    live_ring().submit(op);
}

void IOUringBackend::issue_sync(OpState* op) {
    op->request = uint8_t(Request::Sync);
    if (pooled_) return issue_pooled(op);
    live_ring().submit(op);
}

void IOUringBackend::issue_truncate(OpState* op) {
    if (pooled_) {
        op->request = uint8_t(Request::Truncate);
        return issue_pooled(op);
    }
    issue_truncate_on(op, live_ring());
}

void IOUringBackend::issue_truncate_on(OpState* op, UringInstance& ring) noexcept {
    op->request = uint8_t(Request::Truncate);
    if (UringInstance::supports(UringInstance::kOpFtruncate)) {
        ring.submit(op);
        return;
    }
    // A kernel whose ring cannot truncate: a worker makes the call, then the op ends as
    // a request of the ring would, and what it held back goes to the ring.
    try {
        GlobalThreadPool& pool = GlobalThreadPool::instance();
        pool.ensure_started(GlobalThreadPool::configured_count());
        pool.submit([op, keep = ring.shared_from_this()] {
            auto* self = static_cast<IOUringBackend*>(op->backend.get());
            const int error = self->run_held_truncate(op);
            self->finish_request(op, -error, false, false, *keep);
        });
    } catch (...) {
        // No worker can be had: the truncate fails as the kernel's refusal would.
        finish_request(op, -ENOMEM, false, false, ring);
    }
}

void IOUringBackend::let_go_after_close() noexcept { instance_.reset(); }

void IOUringBackend::_close_impl() {
    bool expected = true;
    if (!is_open.compare_exchange_strong(expected, false, std::memory_order_seq_cst)) return;
    forget_parent_after_fork();

    // The ring is reaped here while the close waits: on the loop's thread (the usual
    // caller) the loop cannot run its reader meanwhile, and after the loop has ended
    // nothing else would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_timeout_ms);
    if (instance_ && in_flight.load(std::memory_order_seq_cst) != 0)
        instance_->reap_until(deadline, [this] { return in_flight.load(std::memory_order_seq_cst) == 0; });
    // Requests still in the ring keep the ring, this backend and their memory alive,
    // and hold the descriptor, which is closed when the last of them ends.
    instance_.reset();
    leave_offset_at_position();
    close_descriptor();
    if (loop_bound_.load(std::memory_order_acquire)) UringInstance::forget_if_closed(loop_);
    let_go_of_closed_loop();
}

}  // namespace quillmar
