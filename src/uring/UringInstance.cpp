// Lock order: sq_mutex_ and cq_mutex_ are leaves, each taken alone; the registry's
// mutex, the draining list's and the poll anchor's are taken with the GIL and nothing
// else held.
#include "uring/UringInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "backend/OpState.h"
#include "delivery/CompletionBatcher.h"
#include "delivery/LoopRegistry.h"
#include "delivery/make_callback.h"
#include "fs/FsOp.h"
#include "lifetime/ExitGate.h"
#include "uring/IOUringBackend.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

// The low bit of a request's user data marks a file-system operation.
constexpr uint64_t kFsTag = 1;

LoopRegistry<UringInstance>& registry() {
    static auto* r = new LoopRegistry<UringInstance>();
    return *r;
}

/// Rings whose loop has gone, left to their completion threads to drain. They are out
/// of the registry, yet cleanup() (at exit too) must wait for their threads: a thread
/// that asks a finalizing interpreter for the GIL is ended mid-flight.
///
/// Thread safety: `mutex` guards `rings`; it is taken with the GIL held and nothing else.
struct Draining {
    std::mutex mutex;
    std::vector<std::weak_ptr<UringInstance>> rings;
};

Draining& draining() {
    static auto* d = new Draining();
    return *d;
}

// How long the polling kernel thread goes on polling once no ring gives it work, before
// it sleeps (and the next submission wakes it with a system call). The kernel counts it
// in clock ticks (4 ms at 250 Hz), so 1 ms lets the thread sleep anywhere from at once
// to a tick later, also between two writes of a burst: bursts of 64 writes 20 ms apart
// took 134-147 us a write with it, 55-63 us with 10 ms, and 50-121 us with 100 ms, on an
// idle machine; writes awaited back to back took the same with each. The polling CPU of
// those bursts: 250 ms with 1 ms, 350 ms with 10 ms, 460-510 ms with 100 ms. After its
// last work the thread sleeps within 8-12 ms.
constexpr unsigned kPollIdleMs = 10;

/// The entries of the anchor's ring: enough for the kernel to allow its polling thread
/// four workers per CPU on machines of up to 64 CPUs.
constexpr unsigned kAnchorEntries = 256;

/// The polled ring that every loop's polled ring attaches to (IORING_SETUP_ATTACH_WQ),
/// so that one kernel thread polls them all, however many loops there are. It takes no
/// requests itself; cleanup() closes it once every ring has stopped, and the thread ends
/// with the last ring attached to it.
///
/// Thread safety: `mutex` guards the rest; it is taken with the GIL held and nothing
/// else.
struct PollAnchor {
    std::mutex mutex;
    io_uring ring{};
    bool ready = false;
};

PollAnchor& poll_anchor() {
    static auto* a = new PollAnchor();
    return *a;
}

/// The anchor's descriptor, setting it up on first use; -1 when no polled ring can be
/// had (each ring then gets a polling thread of its own).
int poll_anchor_fd() noexcept {
    PollAnchor& anchor = poll_anchor();
    std::lock_guard lock(anchor.mutex);
    if (!anchor.ready) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SQPOLL;
        params.sq_thread_idle = kPollIdleMs;
        // The polling thread's kernel workers are shared by every attached ring, and
        // the kernel lets as many of them take bounded work (a regular file's reads and
        // writes, opens) as the ring that made the thread has entries, up to four per
        // CPU: with one entry, a single open waiting on a server held back every write
        // of every loop behind it.
        if (io_uring_queue_init_params(kAnchorEntries, &anchor.ring, &params) < 0) return -1;
        anchor.ready = true;
    }
    return anchor.ring.ring_fd;
}

void close_poll_anchor() noexcept {
    PollAnchor& anchor = poll_anchor();
    std::lock_guard lock(anchor.mutex);
    if (anchor.ready) io_uring_queue_exit(&anchor.ring);
    anchor.ready = false;
}

/// Which requests this kernel's ring has, asked until a ring could be had to ask with
/// (none can while the process is out of descriptors).
///
/// Thread safety: `mutex` guards the asking; `supported` is written under it before
/// `known` is set, and read only after `known` is seen set.
struct RingOps {
    std::mutex mutex;
    // Release/acquire: a thread that sees it set also sees `supported` filled.
    std::atomic<bool> known{false};
    bool supported[UringInstance::kOpFtruncate + 1] = {};

    bool has(unsigned opcode) noexcept {
        if (!known.load(std::memory_order_acquire)) ask();
        return known.load(std::memory_order_acquire) && supported[opcode];
    }

    void ask() noexcept {
        std::lock_guard lock(mutex);
        if (known.load(std::memory_order_relaxed)) return;
        io_uring_probe* probe = io_uring_get_probe();
        if (probe == nullptr) return;
        for (unsigned op = 0; op <= UringInstance::kOpFtruncate; ++op)
            supported[op] = io_uring_opcode_supported(probe, int(op)) != 0;
        io_uring_free_probe(probe);
        known.store(true, std::memory_order_release);
    }
};

}  // namespace

int probe_io_uring() noexcept {
    struct io_uring ring;
    const int error = io_uring_queue_init(8, &ring, 0);
    if (error != 0) return error;
    io_uring_queue_exit(&ring);
    return 0;
}

bool io_uring_usable() noexcept {
    // 0: not known yet (never asked, or the last answer was a shortage), 1: usable,
    // 2: refused. Relaxed: the value stands alone, and a thread that sees it late only
    // asks the kernel once more.
    static std::atomic<int> verdict{0};
    const int known = verdict.load(std::memory_order_relaxed);
    if (known != 0) return known == 1;
    const int error = probe_io_uring();
    if (error == 0) {
        verdict.store(1, std::memory_order_relaxed);
        return true;
    }
    // Out of descriptors or memory the kernel refuses a ring now, not for good: the next
    // call asks again. Any other refusal (ENOSYS, EPERM: a kernel without io_uring, or a
    // filter that forbids it) is the verdict.
    if (error != -EMFILE && error != -ENFILE && error != -ENOMEM)
        verdict.store(2, std::memory_order_relaxed);
    return false;
}

bool UringInstance::supports(unsigned opcode) noexcept {
    static auto* ops = new RingOps();
    // Where the kernel refuses rings, nothing is asked again and again.
    return opcode <= kOpFtruncate && io_uring_usable() && ops->has(opcode);
}

std::shared_ptr<UringInstance> UringInstance::acquire(PyObject* loop, uint32_t queue_depth,
                                                      bool sqpoll) {
    // The Python calls below (the loop's add_reader above all) let other threads run, and
    // a cleanup() among them may take and stop the new ring before it watches the loop.
    // Its stop cannot undo a watch that comes after it, so the watch is undone here and
    // another ring made.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (auto found = registry().find(loop); found && !found->stopped()) return found;
        // A loop seen for the first time: the rings of loops closed since go.
        registry().forget_closed();
        auto made = std::make_shared<UringInstance>();
        if (!made->setup(loop, queue_depth, sqpoll)) return nullptr;
        auto kept = registry().add(loop, made);
        if (kept != made) return kept;  // another thread made one meanwhile; ours goes unused
        // Watching needs the registered object: the loop's reader names it weakly.
        made->loop_ref_ = PyWeakref_NewRef(loop, nullptr);
        if (made->loop_ref_ == nullptr) {
            PyErr_Clear();
            made->loop_ref_ = Py_NewRef(loop);
        }
        if (!made->watch(loop)) made->start_completion_thread();
        if (!made->stopped()) return made;
        made->unwatch(loop);
        Py_CLEAR(made->loop_ref_);
        // Refuses its requests (ECANCELED), as a ring cut off by a stop would.
        if (attempt == kAttempts) return made;
    }
}

void UringInstance::stop_all() noexcept {
    for (auto& instance : registry().take_all()) instance->stop();
    std::vector<std::weak_ptr<UringInstance>> gone;
    {
        std::lock_guard lock(draining().mutex);
        gone.swap(draining().rings);
    }
    for (auto& weak : gone)
        if (auto instance = weak.lock()) instance->stop();
    close_poll_anchor();
}

void UringInstance::reset_after_fork() noexcept {
    registry().reset_after_fork();
    new (&draining()) Draining();
    // The parent's polling thread is not ours to attach to (the kernel refuses it).
    new (&poll_anchor()) PollAnchor();
}

bool UringInstance::setup(PyObject*, uint32_t queue_depth, bool sqpoll) noexcept {
    io_uring_params params{};
    if (sqpoll) {
        params.flags = IORING_SETUP_SQPOLL;
        params.sq_thread_idle = kPollIdleMs;
        if (const int anchor = poll_anchor_fd(); anchor >= 0) {
            params.flags |= IORING_SETUP_ATTACH_WQ;
            params.wq_fd = uint32_t(anchor);
        }
    }
    // A polling thread hands back the entries it took only once it has submitted all of
    // them, after their completions may already have been posted and reaped: the queue
    // can then be full of entries that are done, with nothing left in flight whose
    // completion would submit the backlog. The kernel takes into one such batch only
    // entries queued before it began, none of them complete yet, so never more than the
    // requests in the ring; a queue twice that size always has room for the next one.
    const uint32_t entries = sqpoll ? 4 * queue_depth : queue_depth;
    if (io_uring_queue_init_params(entries, &ring_, &params) < 0) return false;
    ring_ready_ = true;
    polled_ = sqpoll;
    // Never more requests in the ring than its completion queue holds, so no completion
    // is ever dropped or held back by the kernel; the rest wait in the backlog.
    capacity_ = sqpoll ? std::min(params.cq_entries, params.sq_entries / 2) : params.cq_entries;
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) return false;
    loop_thread_ = PyThread_get_thread_ident();
    loop_tid_ = ::gettid();
    turn_end_ = std::chrono::steady_clock::now() + turn_budget();
    return true;
}

UringInstance::~UringInstance() {
    // The completion thread holds a reference while it runs, so it has ended, or is
    // ending here, having dropped the last one.
    if (completion_thread_.joinable()) {
        if (completion_thread_.get_id() == std::this_thread::get_id())
            completion_thread_.detach();
        else
            completion_thread_.join();
    }
    if (ring_ready_) io_uring_queue_exit(&ring_);
    if (event_fd_ >= 0) ::close(event_fd_);
    // loop_ref_ and reader_ were released by stop() or on_loop_gone() with the GIL; an
    // instance destroyed without either (at process exit) leaves them to the process.
}

bool UringInstance::watch(PyObject* loop) noexcept {
    std::weak_ptr<UringInstance> weak = weak_from_this();
    try {
        nb::object reader = make_callback("reap", [weak]() {
            if (auto self = weak.lock()) self->on_readable();
        });
        nb::object fd = nb::int_(event_fd_);
        PyObject* added = PyObject_CallMethod(loop, "add_reader", "OO", fd.ptr(), reader.ptr());
        if (added == nullptr) {
            // Not every loop can watch a descriptor (a proactor, say): the completion
            // thread serves this ring instead.
            PyErr_Clear();
            return false;
        }
        Py_DECREF(added);
        if (io_uring_register_eventfd(&ring_, event_fd_) != 0) {
            PyObject* removed = PyObject_CallMethod(loop, "remove_reader", "O", fd.ptr());
            Py_XDECREF(removed);
            PyErr_Clear();
            return false;
        }
        reader_ = reader.release().ptr();
    } catch (...) {
        PyErr_Clear();
        return false;
    }
    watched_.store(true, std::memory_order_release);
    return true;
}

void UringInstance::unwatch(PyObject* loop) noexcept {
    if (!watched_.exchange(false, std::memory_order_acq_rel)) return;
    // The kernel stops signalling first; the loop then lets go of the eventfd, which is
    // closed once it has (on the loop's thread when the loop runs elsewhere).
    io_uring_unregister_eventfd(&ring_);
    unwatch_and_close(loop, std::exchange(event_fd_, -1), loop_thread_);
    Py_CLEAR(reader_);
}

void UringInstance::start_completion_thread() noexcept {
    if (completion_thread_.joinable()) return;
    try {
        completion_thread_ = std::thread([self = shared_from_this()]() mutable {
            self->run_completion_thread();
            self.reset();  // may destroy the instance, on this thread
        });
    } catch (...) {
        // No thread can be had: what is in flight can then only be reaped by stop().
    }
}

void UringInstance::run_completion_thread() noexcept {
    // Another thread may reap the completion this thread waits for (a close reaps its
    // own requests), so the waits are timed: a draining ring must see that nothing is in
    // flight any more even when no completion comes to wake it.
    __kernel_timespec timeout{};
    for (;;) {
        const bool draining = stopping_.load(std::memory_order_acquire);
        {
            std::lock_guard lock(sq_mutex_);
            if (draining && !busy_locked()) {
                drained_ = true;
                return;
            }
        }
        timeout.tv_sec = 0;
        timeout.tv_nsec = draining ? 5'000'000 : 100'000'000;
        int waited;
        if ((ring_.features & IORING_FEAT_EXT_ARG) != 0) {
            waited = wait_in_kernel(&timeout);
            if (waited == -ETIME) waited = 0;
        } else {
            // See wait_for_completion: no timed wait here without the kernel's help.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waited = 0;
        }
        if (waited < 0 && waited != -EINTR && waited != -EAGAIN) {
            // The ring cannot be waited on; look again shortly rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reap(false);
    }
}

void UringInstance::on_loop_gone() noexcept {
    // The loop is being freed: its reader goes with it, and nothing can be delivered to
    // it any more. What is still in flight is reaped by a thread, so that its buffers
    // and files are released once the kernel is done with them.
    watched_.store(false, std::memory_order_release);
    Py_CLEAR(reader_);
    Py_CLEAR(loop_ref_);
    stopped_.store(true, std::memory_order_release);
    stopping_.store(true, std::memory_order_release);
    bool busy;
    {
        std::lock_guard lock(sq_mutex_);
        busy = busy_locked();
        if (!busy) drained_ = true;
    }
    if (!busy) return;
    start_completion_thread();
    try {
        std::lock_guard lock(draining().mutex);
        auto& rings = draining().rings;
        std::erase_if(rings, [](const auto& weak) { return weak.expired(); });
        rings.push_back(weak_from_this());
    } catch (...) {
        // Not remembered: cleanup() then does not wait for this ring's thread.
    }
}

void UringInstance::on_loop_closed() noexcept {
    PyObject* loop = referent(loop_ref_);
    unwatch(loop);
    Py_XDECREF(loop);
    on_loop_gone();
}

void UringInstance::forget_if_closed(PyObject* loop) noexcept { registry().forget_if_closed(loop); }

void UringInstance::stop() noexcept {
    if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
        PyObject* loop = referent(loop_ref_);
        unwatch(loop);
        Py_XDECREF(loop);
        stopping_.store(true, std::memory_order_release);
        if (completion_thread_.joinable()) {
            // An idle thread waits in the kernel: a no-op request wakes it to see the stop.
            std::lock_guard lock(sq_mutex_);
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
                io_uring_prep_nop(sqe);
                io_uring_sqe_set_data64(sqe, 0);
                ++in_ring_;
                if (!self_) self_ = shared_from_this();
                io_uring_submit(&ring_);
            }
        } else {
            start_completion_thread();
        }
    }
    // The thread drains what is in flight, delivering through the batchers; it takes
    // the GIL to do so, so the wait is made without it. A ring whose loop has gone was
    // stopped then, and its thread is waited for all the same. The thread is taken out
    // first, so that only one caller waits for it.
    if (completion_thread_.joinable() && completion_thread_.get_id() != std::this_thread::get_id()) {
        std::thread thread = std::move(completion_thread_);
        const ExitGate::Released unlocked;
        thread.join();
    }
    Py_CLEAR(loop_ref_);
}

io_uring_sqe* UringInstance::next_sqe_locked() noexcept {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe != nullptr) return sqe;
    // The submission queue is full of entries the kernel has not handed back yet. A
    // polled ring is sized so that this never happens (see setup), and a submission
    // empties any other ring's queue. Waiting for room here would hold the caller, and
    // the GIL with it, for as long as the polling thread is held; the request stays in
    // its backlog instead.
    io_uring_submit(&ring_);
    return io_uring_get_sqe(&ring_);
}

void UringInstance::fill_locked(OpState*& failed_head) noexcept {
    while (backlog_head_ != nullptr && in_ring_ < capacity_) {
        OpState* op = backlog_head_;
        auto* backend = static_cast<IOUringBackend*>(op->backend.get());
        const int fd = backend->acquire_descriptor_for(op);
        if (fd < 0) {
            backlog_head_ = std::exchange(op->chain_next, nullptr);
            if (backlog_head_ == nullptr) backlog_tail_ = nullptr;
            op->chain_next = failed_head;
            failed_head = op;
            continue;
        }
        io_uring_sqe* sqe = next_sqe_locked();
        if (sqe == nullptr) {
            backend->release_descriptor();
            return;  // tried again when a completion frees room
        }
        backlog_head_ = std::exchange(op->chain_next, nullptr);
        if (backlog_head_ == nullptr) backlog_tail_ = nullptr;

        const uint64_t remaining = op->length - op->progress;
        const unsigned chunk = unsigned(std::min<uint64_t>(remaining, kMaxTransfer));
        char* data = static_cast<char*>(op->data()) + op->progress;
        // -1: the kernel's own offset, for a descriptor it does not seek.
        const uint64_t at = op->offset < 0 ? uint64_t(-1) : uint64_t(op->offset) + op->progress;
        switch (IOUringBackend::Request(op->request)) {
            case IOUringBackend::Request::Read:
                io_uring_prep_read(sqe, fd, data, chunk, at);
                break;
            case IOUringBackend::Request::Sync:
                io_uring_prep_fsync(sqe, fd, op->datasync ? IORING_FSYNC_DATASYNC : 0);
                break;
            case IOUringBackend::Request::Truncate:
                // IORING_OP_FTRUNCATE, which older liburing headers do not name; the
                // size travels in the offset.
                io_uring_prep_rw(kOpFtruncate, sqe, fd, nullptr, 0, uint64_t(op->offset));
                break;
            default:
                io_uring_prep_write(sqe, fd, data, chunk, at);
                break;
        }
        // A large transfer the kernel could serve inline (from the page cache) would hold
        // the loop's thread for the whole copy, and a file system that may wait inside
        // the submission would hold it as long: both go to the kernel's workers instead.
        if (chunk > kInlineLimit || !backend->inline_safe()) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
        io_uring_sqe_set_data(sqe, op);
        ++in_ring_;
    }
    while (fs_backlog_head_ != nullptr && in_ring_ < capacity_) {
        io_uring_sqe* sqe = next_sqe_locked();
        if (sqe == nullptr) return;
        FsOp* op = fs_backlog_head_;
        fs_backlog_head_ = std::exchange(op->next, nullptr);
        if (fs_backlog_head_ == nullptr) fs_backlog_tail_ = nullptr;
        prepare_fs_request(sqe, *op);
        // Told apart from a file's OpState by the low bit, which no op's address has.
        io_uring_sqe_set_data64(sqe, uint64_t(reinterpret_cast<uintptr_t>(op)) | kFsTag);
        ++in_ring_;
    }
}

void UringInstance::place_workers_locked(bool alone) noexcept {
    // An idle CPU of a virtual machine sleeps, and waking it costs tens of microseconds.
    // The kernel makes the workers of the loop's thread on another CPU than the loop's
    // (the idlest), and wakes each where it last ran: a lone request handed to them paid
    // for two such wake-ups, the worker's and then the loop's (64 KiB writes awaited one
    // by one took 80-120 us apart, 26 us on one CPU, on an idle machine). A request that
    // nothing else runs beside is one the loop only waits for, so the workers follow the
    // loop to its CPU, which it leaves free meanwhile; with several at once they may use
    // every CPU again. The kernel applies a registered CPU set only to the workers it
    // makes afterwards, so the ones it has are moved too. The kernel workers of a polled
    // ring serve every loop: they are left alone.
    if (polled_) return;
    const int cpu = alone ? sched_getcpu() : -1;
    if (cpu == workers_cpu_) return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_SET(cpu, &cpus);
        if (io_uring_register_iowq_aff(&ring_, sizeof cpus, &cpus) != 0) return;
    } else if (io_uring_unregister_iowq_aff(&ring_) != 0 ||
               sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return;
    }
    workers_cpu_ = cpu;
    if (workers_stale_locked()) find_workers_locked();
    std::erase_if(workers_, [&cpus](pid_t tid) {
        // A worker that has ended is forgotten; one made since the last look was made
        // with the set registered then, and is moved at the next look.
        return sched_setaffinity(tid, sizeof cpus, &cpus) != 0 && errno == ESRCH;
    });
}

bool UringInstance::workers_stale_locked() noexcept {
    // The kernel counts the process's threads in the link count of its task directory,
    // which costs one lookup however many threads there are; listing them costs a read
    // of each one's name. They are listed again only when the count has changed. When
    // the last listing found the same workers as the one before, the threads that come
    // and go are the program's own, and the listing waits a second since the last: a
    // program that starts and ends threads all the time pays for one a second at most.
    struct stat tasks;
    if (::stat("/proc/self/task", &tasks) != 0) return false;
    if (nlink_t(tasks.st_nlink) == threads_seen_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (workers_settled_ && now - workers_found_at_ < kFindWorkersEvery) return false;
    threads_seen_ = nlink_t(tasks.st_nlink);
    workers_found_at_ = now;
    return true;
}

void UringInstance::find_workers_locked() noexcept {
    // The workers of this thread are the threads of the process named after it.
    std::vector<pid_t> before = std::move(workers_);
    workers_.clear();
    char name[32];
    const int length = std::snprintf(name, sizeof name, "iou-wrk-%d\n", int(loop_tid_));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;  // "." and ".."
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        const int comm = ::open(path, O_RDONLY | O_CLOEXEC);
        if (comm < 0) continue;
        char text[32];
        const ssize_t got = ::read(comm, text, sizeof text);
        ::close(comm);
        if (got == length && std::memcmp(text, name, size_t(length)) == 0) {
            try {
                workers_.push_back(pid_t(tid));
            } catch (...) {
                break;  // out of memory: the workers found so far are moved
            }
        }
    }
    ::closedir(tasks);
    // The first listing says nothing yet about who makes the threads.
    workers_settled_ = listed_once_ && workers_ == before;
    listed_once_ = true;
}

void UringInstance::fail_unsubmitted(OpState* head, int error) noexcept {
    while (head != nullptr) {
        OpState* op = std::exchange(head, std::exchange(head->chain_next, nullptr));
        static_cast<IOUringBackend*>(op->backend.get())->finish_request(op, -error, false, false, *this);
    }
}

template <class Append>
bool UringInstance::enter(Append append) noexcept {
    const bool here = inline_turn();
    OpState* failed = nullptr;
    {
        std::lock_guard lock(sq_mutex_);
        // Nothing reaps a drained ring any more. Only work racing a cleanup on another
        // thread gets here: its binding moves to a new ring at its next operation. A
        // stopping ring still takes the next steps of its work (continued transfers, and
        // work that was held behind what ended) until it is drained.
        if (drained_) return false;
        append();
        if (!self_) self_ = shared_from_this();
        // Completions about to be reaped inline need no wake-up of the loop; one that
        // comes later is caught by the look after the signal is back on.
        if (here) io_uring_cq_eventfd_toggle(&ring_, false);
        fill_locked(failed);
        io_uring_submit(&ring_);
    }
    fail_unsubmitted(failed, EBADF);
    if (here) {
        if (io_uring_cq_ready(&ring_) != 0) reap(true);
        io_uring_cq_eventfd_toggle(&ring_, true);
        if (io_uring_cq_ready(&ring_) != 0) reap(true);
    }
    return true;
}

void UringInstance::submit(OpState* op) noexcept {
    const bool taken = enter([this, op] {
        if (backlog_tail_ != nullptr)
            backlog_tail_->chain_next = op;
        else
            backlog_head_ = op;
        backlog_tail_ = op;
        // Writes and syncs are the requests the kernel hands to its workers.
        if (IOUringBackend::Request(op->request) != IOUringBackend::Request::Read &&
            PyThread_get_thread_ident() == loop_thread_)
            place_workers_locked(in_ring_ == 0 && backlog_head_ == op && fs_backlog_head_ == nullptr);
    });
    if (!taken)
        static_cast<IOUringBackend*>(op->backend.get())->finish_request(op, -ECANCELED, false, false, *this);
}

void UringInstance::submit_fs(FsOp* op) noexcept {
    const bool taken = enter([this, op] {
        if (fs_backlog_tail_ != nullptr)
            fs_backlog_tail_->next = op;
        else
            fs_backlog_head_ = op;
        fs_backlog_tail_ = op;
    });
    if (!taken) fail_fs_request(op, ECANCELED, false);
}

bool UringInstance::wait_for_completion(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Another thread may take the completion this wait is for; a short wait lets the
    // caller look again soon.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    __kernel_timespec timeout{};
    timeout.tv_sec = left.count() / 1'000'000'000;
    timeout.tv_nsec = left.count() % 1'000'000'000;
    const ExitGate::Released unlocked;
    if ((ring_.features & IORING_FEAT_EXT_ARG) != 0) {
        wait_in_kernel(&timeout);
    } else {
        // An older kernel times a wait only through a request of its own in the
        // submission queue, which this thread may not fill outside sq_mutex_: the caller
        // looks again after a short sleep instead.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
    }
    return true;
}

int UringInstance::wait_in_kernel(__kernel_timespec* timeout) noexcept {
    // The kernel reads the queue itself. liburing's waits would first read its head
    // here, outside cq_mutex_, while another thread may be advancing it.
    constexpr unsigned kFlags = IORING_ENTER_GETEVENTS;
    if (timeout == nullptr) return io_uring_enter(unsigned(ring_.ring_fd), 0, 1, kFlags, nullptr);
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<uint64_t>(timeout);
    // With IORING_ENTER_EXT_ARG the kernel takes this argument where a signal mask goes.
    return io_uring_enter2(unsigned(ring_.ring_fd), 0, 1, kFlags | IORING_ENTER_EXT_ARG,
                           reinterpret_cast<sigset_t*>(&arg), sizeof arg);
}

void UringInstance::on_readable() noexcept {
    uint64_t count;
    [[maybe_unused]] ssize_t got = ::read(event_fd_, &count, sizeof count);
    begin_turn();
    if (!watched_.load(std::memory_order_acquire)) return;
    if (reap(true) == 0) {
        // The signal can come before the completion is visible: let the kernel run its
        // pending work for this thread, then look again.
        io_uring_get_events(&ring_);
        reap(true);
    }
}

unsigned UringInstance::reap(bool here) noexcept {
    // Completions may end the last operation of the last file that holds this instance.
    std::shared_ptr<UringInstance> keep = weak_from_this().lock();
    constexpr unsigned kBatch = 64;
    unsigned total = 0;
    for (;;) {
        io_uring_cqe* cqes[kBatch];
        uint64_t tags[kBatch];
        int results[kBatch];
        unsigned n;
        {
            std::lock_guard lock(cq_mutex_);
            n = io_uring_peek_batch_cqe(&ring_, cqes, kBatch);
            for (unsigned i = 0; i < n; ++i) {
                tags[i] = io_uring_cqe_get_data64(cqes[i]);
                results[i] = cqes[i]->res;
            }
            io_uring_cq_advance(&ring_, n);
        }
        if (n == 0) break;
        total += n;
        OpState* failed = nullptr;
        {
            std::lock_guard lock(sq_mutex_);
            in_ring_ -= n;
            // Until their ops are finished, the completions taken here keep the ring
            // busy: finishing one may submit its next step, or the work it held back.
            finishing_ += n;
            // Either backlog may have been waiting for the room these completions
            // made: whatever moved into the queue is handed to the kernel now, since
            // nothing else may come along to submit it.
            fill_locked(failed);
            if (io_uring_sq_ready(&ring_) != 0) io_uring_submit(&ring_);
        }
        fail_unsubmitted(failed, EBADF);
        for (unsigned i = 0; i < n; ++i) {
            // Wake-ups carry no op, nor does the timer an old kernel's timed wait leaves
            // in the queue.
            const uint64_t tag = tags[i];
            if (tag == 0 || tag == LIBURING_UDATA_TIMEOUT) continue;
            if ((tag & kFsTag) != 0) {
                finish_fs_request(reinterpret_cast<FsOp*>(uintptr_t(tag & ~kFsTag)), results[i], here, *this);
                continue;
            }
            auto* op = reinterpret_cast<OpState*>(uintptr_t(tag));
            static_cast<IOUringBackend*>(op->backend.get())->finish_request(op, results[i], here, true, *this);
        }
        std::shared_ptr<UringInstance> idle;
        {
            std::lock_guard lock(sq_mutex_);
            finishing_ -= n;
            if (!busy_locked()) idle = std::move(self_);
        }
    }
    return total;
}

}  // namespace quillmar
