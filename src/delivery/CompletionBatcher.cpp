// Lock order: the GIL, then the registry's mutex or a batcher's mutex (never both).
#include "delivery/CompletionBatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <nanobind/nanobind.h>

#include "config/GlobalConfig.h"
#include "delivery/LoopRegistry.h"
#include "delivery/make_callback.h"
#include "delivery/PyGlobals.h"
#include "delivery/py_calls.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

LoopRegistry<CompletionBatcher>& registry() {
    static auto* r = new LoopRegistry<CompletionBatcher>();
    return *r;
}

}  // namespace

std::shared_ptr<CompletionBatcher> CompletionBatcher::create(PyObject* loop) {
    auto batcher = std::make_shared<CompletionBatcher>();
    batcher->max_batch_ = GlobalConfig::instance().iocp_batch_size();
    PyObject* method = PyObject_GetAttr(loop, py_globals.call_soon_threadsafe);
    if (method == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    Py_DECREF(method);
    batcher->loop_ref_ = PyWeakref_NewRef(loop, nullptr);
    if (batcher->loop_ref_ == nullptr) {
        PyErr_Clear();
        batcher->loop_ref_ = Py_NewRef(loop);
    }
    // The callback knows its batcher weakly: it must not keep the batcher alive, and a
    // drain that runs after the batcher is gone does nothing.
    std::weak_ptr<CompletionBatcher> weak = batcher;
    nb::object callback = make_callback("drain", [weak]() {
        if (auto self = weak.lock()) self->drain();
    });
    batcher->drain_callback_ = callback.release().ptr();
    return batcher;
}

CompletionBatcher::~CompletionBatcher() {
    for (auto& [callable, argument] : pending_) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
    }
    // Posted ops hold this batcher, so none is left here. Every holder drops its
    // reference with the GIL held, so the loop can be asked to stop watching the eventfd
    // before it is closed (a watched number that is closed and reused would confuse the
    // loop's selector).
    if (reader_ != nullptr) {
        PyObject* loop = this->loop();
        unwatch_and_close(loop, std::exchange(event_fd_, -1), loop_thread_);
        Py_XDECREF(loop);
        Py_DECREF(reader_);
    }
    if (event_fd_ >= 0) ::close(event_fd_);
    Py_XDECREF(drain_callback_);
    Py_XDECREF(loop_ref_);
}

PyObject* CompletionBatcher::loop() const noexcept { return referent(loop_ref_); }

bool CompletionBatcher::enqueue(PyObject* callable, PyObject* argument) noexcept {
    bool queued = false;
    if (callable != nullptr && argument != nullptr) {
        std::lock_guard lock(mutex_);
        // Nothing is queued for a loop that will never run again.
        if (!closed_) {
            try {
                pending_.emplace_back(callable, argument);
                queued = true;
            } catch (const std::bad_alloc&) {
                // Nothing can be queued; the references go (their future stays pending).
            }
        }
        if (queued) return pending_.size() >= max_batch_;
    }
    Py_XDECREF(callable);
    Py_XDECREF(argument);
    return false;
}

void CompletionBatcher::schedule_drain() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || drain_scheduled_) return;
        drain_scheduled_ = true;
        self_ = shared_from_this();
    }
    PyObject* loop = this->loop();
    if (loop == nullptr) {
        on_loop_gone();
        return;
    }
    PyObject* handle = call_method(loop, py_globals.call_soon_threadsafe, drain_callback_);
    if (handle != nullptr) {
        Py_DECREF(handle);
        Py_DECREF(loop);
        return;
    }
    // The loop is asked whether it is closed with no exception pending.
    PyObject* error = PyErr_GetRaisedException();
    if (loop_is_closed(loop)) {
        // A closed loop never runs again, so nothing queued for it can be delivered or
        // awaited: the results are dropped rather than reported.
        Py_XDECREF(error);
        PyErr_Clear();
        on_loop_closed();
    } else {
        // Some other failure: report it; the pairs stay queued and the next completion
        // tries again.
        PyErr_Clear();
        PyErr_SetRaisedException(error);
        PyErr_Print();
        std::shared_ptr<CompletionBatcher> self;
        {
            std::lock_guard lock(mutex_);
            drain_scheduled_ = false;
            self = std::move(self_);
        }
        // This object outlives `self`: the caller holds a reference.
    }
    Py_DECREF(loop);
}

void CompletionBatcher::give_up(bool loop_alive) noexcept {
    std::vector<Pair> dropped;
    std::vector<Posted> orphans;
    std::shared_ptr<CompletionBatcher> self;  // released last, after the pairs
    int fd;
    {
        std::lock_guard lock(mutex_);
        // From now on engine threads neither post nor write the eventfd (post checks
        // under this lock), so it can be closed below.
        closed_ = true;
        posting_.store(false, std::memory_order_release);
        dropped.swap(pending_);
        orphans.swap(posted_);
        drain_scheduled_ = false;
        self = std::move(self_);
        fd = std::exchange(event_fd_, -1);
    }
    if (reader_ != nullptr && loop_alive) {
        PyObject* loop = this->loop();
        unwatch_and_close(loop, fd, loop_thread_);
        Py_XDECREF(loop);
    } else if (fd >= 0) {
        ::close(fd);  // nothing watches it: the loop and its reader are gone
    }
    Py_CLEAR(reader_);
    for (auto& [callable, argument] : dropped) {
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
    for (auto& posted : orphans) posted.calls->discard(posted.op);
}

void CompletionBatcher::on_loop_gone() noexcept { give_up(false); }

void CompletionBatcher::on_loop_closed() noexcept { give_up(true); }

bool CompletionBatcher::loop_closed() noexcept {
    PyObject* loop = this->loop();
    const bool closed = loop == nullptr || loop_is_closed(loop);
    Py_XDECREF(loop);
    return closed;
}

bool CompletionBatcher::give_up_if_loop_closed() noexcept {
    PyObject* loop = this->loop();
    const bool closed = loop == nullptr || loop_is_closed(loop);
    if (closed) {
        // A freed loop's entry went with it; a closed one's goes now. The batcher may
        // be known to no registry (forgotten by a fork), so it gives up itself too.
        if (loop != nullptr) registry().forget_if_closed(loop);
        give_up(loop != nullptr);
    }
    Py_XDECREF(loop);
    return closed;
}

void CompletionBatcher::enable_posting() noexcept {
    if (posting_tried_) return;
    posting_tried_ = true;
    PyObject* loop = this->loop();
    if (loop == nullptr) return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        Py_DECREF(loop);
        return;
    }
    std::weak_ptr<CompletionBatcher> weak = weak_from_this();
    try {
        nb::object reader = make_callback("resolve_posted", [weak]() {
            if (auto self = weak.lock()) self->on_readable();
        });
        PyObject* added = PyObject_CallMethod(loop, "add_reader", "iO", fd, reader.ptr());
        if (added == nullptr) {
            // A loop that cannot watch a descriptor keeps the call_soon_threadsafe path.
            PyErr_Clear();
            ::close(fd);
        } else {
            Py_DECREF(added);
            event_fd_ = fd;
            loop_thread_ = PyThread_get_thread_ident();
            reader_ = reader.release().ptr();
            const auto end = std::chrono::steady_clock::now() + turn_budget();
            turn_end_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
            posting_.store(true, std::memory_order_release);
        }
    } catch (...) {
        PyErr_Clear();
        ::close(fd);
    }
    Py_DECREF(loop);
}

bool CompletionBatcher::post(void* op, const PostedCalls& calls, uint8_t how, int64_t value) noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return false;  // the caller ends the op through the GIL instead
    try {
        posted_.push_back(Posted{op, &calls, how, value});
    } catch (const std::bad_alloc&) {
        return false;
    }
    wake_locked();
    return true;
}

void CompletionBatcher::wake_locked() noexcept {
    if (wake_pending_) return;
    wake_pending_ = true;
    // Written under the mutex: once it is released the loop may resolve the op and free
    // everything up to this batcher, descriptor included.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
}

void CompletionBatcher::on_readable() noexcept {
    uint64_t count;
    [[maybe_unused]] ssize_t got = ::read(event_fd_, &count, sizeof count);
    const auto end = std::chrono::steady_clock::now() + turn_budget();
    turn_end_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
    std::vector<Posted> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(posted_);
        wake_pending_ = false;
    }
    // In the order the engine threads finished them.
    for (auto& posted : taken) posted.calls->settle(posted.op, posted.how, posted.value);
}

void CompletionBatcher::drain() noexcept {
    std::vector<Pair> taken;
    std::shared_ptr<CompletionBatcher> self;  // released after the lock, at return
    {
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
        drain_scheduled_ = false;
        self = std::move(self_);
    }
    for (auto& [callable, argument] : taken) deliver_now(callable, argument);
}

bool future_is_done(PyObject* future) noexcept {
    PyObject* answer = call_method(future, py_globals.done);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool done = answer == Py_True;
    Py_DECREF(answer);
    return done;
}

void deliver_now(PyObject* callable, PyObject* argument) noexcept {
    end_delivery(call_one(callable, argument));
    Py_DECREF(callable);
    Py_DECREF(argument);
}

void end_delivery(PyObject* result, CompletionBatcher* via) noexcept {
    if (result != nullptr) {
        Py_DECREF(result);
        return;
    }
    if (py_globals.InvalidStateError != nullptr &&
        PyErr_ExceptionMatches(py_globals.InvalidStateError)) {
        // The future was already done, usually cancelled: the result is dropped.
        PyErr_Clear();
        return;
    }
    // A future of a closed loop cannot schedule its callbacks: nothing will ever run
    // them, so the result is dropped as the loop's own futures would drop it. The loop is
    // asked with no exception pending.
    PyObject* error = PyErr_GetRaisedException();
    if (via != nullptr && via->loop_closed()) {
        Py_XDECREF(error);
        return;
    }
    PyErr_SetRaisedException(error);
    PyErr_Print();
}

std::shared_ptr<CompletionBatcher> get_batcher(PyObject* loop) {
    if (auto found = registry().find(loop)) return found;
    // A loop seen for the first time: what is still kept for loops closed since goes.
    registry().forget_closed();
    // Built outside the registry's mutex: creating it runs Python code, which may let
    // another thread take the GIL and then wait for that mutex.
    return registry().add(loop, CompletionBatcher::create(loop));
}

void forget_batcher_if_closed(PyObject* loop) noexcept { registry().forget_if_closed(loop); }
std::chrono::steady_clock::duration turn_budget() noexcept {
    // A thread that waits for the GIL asks its holder to hand it over only after a whole
    // switch interval in which the holder never let it go. Each brief release restarts
    // that wait, and a loop lets the GIL go for a moment at every turn (in its selector),
    // too short for the waiting thread, woken from sleep, to take it. With turns shorter
    // than the switch interval a loop whose reads all complete inline would then keep
    // every other thread of the interpreter waiting indefinitely; longer ones leave the
    // interpreter's own hand-over to work. The interval is asked at each turn, since a
    // program may change it at any time.
    constexpr auto kShortest = std::chrono::milliseconds(2);
    double seconds = 0.005;  // the interpreter's default
    if (PyObject* interval = PyObject_CallNoArgs(py_globals.getswitchinterval)) {
        seconds = PyFloat_AsDouble(interval);
        Py_DECREF(interval);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    // Bounded, so that no interval, however long, overflows the clock's arithmetic.
    const auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.5 * std::min(seconds, 1.0)));
    return std::max<std::chrono::steady_clock::duration>(budget, kShortest);
}

void unwatch_and_close(PyObject* loop, int fd, unsigned long loop_thread) noexcept {
    // Only a closed loop may be changed from another thread: one between two runs may
    // start running again at any moment on its own thread.
    const bool now =
        loop == nullptr || PyThread_get_thread_ident() == loop_thread || loop_is_closed(loop);
    if (!now) {
        try {
            // Closes the descriptor when the callback has run, or when it is dropped
            // unrun (its loop closed first).
            auto owned = std::shared_ptr<int>(new int(fd), [](int* d) {
                ::close(*d);
                delete d;
            });
            nb::object target = nb::borrow(loop);
            nb::object callback = make_callback("unwatch", [owned, target]() {
                PyObject* removed = PyObject_CallMethod(target.ptr(), "remove_reader", "i", *owned);
                Py_XDECREF(removed);
                PyErr_Clear();
            });
            // A loop that will not take the callback is closing: nothing watches any
            // more, so the callback, and with it the descriptor, simply go.
            Py_XDECREF(call_method(loop, py_globals.call_soon_threadsafe, callback.ptr()));
            PyErr_Clear();
            return;
        } catch (...) {
            PyErr_Clear();
        }
    }
    if (loop != nullptr) {
        PyObject* removed = PyObject_CallMethod(loop, "remove_reader", "i", fd);
        Py_XDECREF(removed);
        PyErr_Clear();
    }
    ::close(fd);
}

void forget_closed_batchers() noexcept {
    // The batchers of closed loops give up what they keep: files and operations may
    // hold on to them after the registry lets go. Those of loops still open stay known:
    // forgotten now, a batcher would never learn that its loop closed, and what is
    // posted to it afterwards (a result, its future, and through it the loop) would be
    // kept for good.
    registry().forget_closed();
}

void destroy_all_batchers() noexcept {
    // Dropped here, after the registry's mutex: a batcher's destructor releases Python
    // objects.
    registry().forget_closed();
    registry().take_all();
}

void reset_batchers_after_fork() noexcept {
    // The parent's batchers are forgotten; files rebind in the child and find new ones.
    registry().reset_after_fork();
}

}  // namespace quillmar
