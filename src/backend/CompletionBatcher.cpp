// Lock order: the GIL, then the registry's mutex or a batcher's mutex (never both).
#include "backend/CompletionBatcher.h"

#include <atomic>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "config/GlobalConfig.h"
#include "module/PyGlobals.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

// Process-wide map from loop identity to its batcher. The key holds no reference of its
// own: the batcher's call_soon_threadsafe keeps the loop, and so its address, alive.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<PyObject*, std::shared_ptr<CompletionBatcher>>> entries;  // guarded by mutex
    // Relaxed suffices: readers compare it under the GIL, which orders them with the
    // destroy_all_batchers call that bumps it.
    std::atomic<uint64_t> epoch{0};
};

Registry& registry() {
    // Never destroyed: at process exit its batchers would release Python objects after
    // the interpreter is gone.
    static Registry* r = new Registry();
    return *r;
}

std::shared_ptr<CompletionBatcher> find(Registry& r, PyObject* loop) {
    std::lock_guard lock(r.mutex);
    for (auto& [key, batcher] : r.entries)
        if (key == loop) return batcher;
    return nullptr;
}

}  // namespace

std::shared_ptr<CompletionBatcher> CompletionBatcher::create(PyObject* loop) {
    auto batcher = std::make_shared<CompletionBatcher>();
    batcher->max_batch_ = GlobalConfig::instance().iocp_batch_size();
    batcher->call_soon_threadsafe_ = PyObject_GetAttr(loop, py_globals.call_soon_threadsafe);
    if (batcher->call_soon_threadsafe_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    // The callback knows its batcher weakly: it must not keep the batcher alive, and a
    // drain that runs after the batcher is gone does nothing.
    std::weak_ptr<CompletionBatcher> weak = batcher;
    nb::object callback = nb::cpp_function(
        [weak]() {
            if (auto self = weak.lock()) self->drain();
        },
        nb::name("drain"));
    batcher->drain_callback_ = callback.release().ptr();
    return batcher;
}

CompletionBatcher::~CompletionBatcher() {
    for (auto& [callable, argument] : pending_) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
    }
    Py_XDECREF(drain_callback_);
    Py_XDECREF(call_soon_threadsafe_);
}

bool CompletionBatcher::enqueue(PyObject* callable, PyObject* argument) noexcept {
    if (callable == nullptr || argument == nullptr) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
        return false;
    }
    std::lock_guard lock(mutex_);
    try {
        pending_.emplace_back(callable, argument);
    } catch (const std::bad_alloc&) {
        // Nothing can be queued; the references go (their future stays pending).
        Py_DECREF(callable);
        Py_DECREF(argument);
        return false;
    }
    return pending_.size() >= max_batch_;
}

void CompletionBatcher::schedule_drain() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || drain_scheduled_) return;
        drain_scheduled_ = true;
        self_ = shared_from_this();
    }
    PyObject* handle = PyObject_CallOneArg(call_soon_threadsafe_, drain_callback_);
    if (handle != nullptr) {
        Py_DECREF(handle);
        return;
    }
    // Usually a closed loop. The pairs stay queued and the next completion tries again.
    PyErr_Print();
    std::shared_ptr<CompletionBatcher> self;
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
    self = std::move(self_);  // this object outlives the call: the caller holds a reference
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
    for (auto& [callable, argument] : taken) {
        PyObject* result = PyObject_CallOneArg(callable, argument);
        if (result != nullptr) {
            Py_DECREF(result);
        } else if (py_globals.InvalidStateError != nullptr &&
                   PyErr_ExceptionMatches(py_globals.InvalidStateError)) {
            // The future was already done, usually cancelled: the result is dropped.
            PyErr_Clear();
        } else {
            PyErr_Print();
        }
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
}

std::shared_ptr<CompletionBatcher> get_batcher(PyObject* loop) {
    Registry& r = registry();
    if (auto found = find(r, loop)) return found;
    // Built outside the registry's mutex: creating it runs Python code, which may let
    // another thread take the GIL and then wait for that mutex.
    auto made = CompletionBatcher::create(loop);
    std::shared_ptr<CompletionBatcher> result;
    {
        std::lock_guard lock(r.mutex);
        for (auto& [key, batcher] : r.entries)
            if (key == loop) result = batcher;
        if (!result) {
            r.entries.emplace_back(loop, made);
            result = made;
        }
    }
    return result;  // a losing `made` is destroyed here, with the GIL held
}

void destroy_all_batchers() noexcept {
    Registry& r = registry();
    std::vector<std::pair<PyObject*, std::shared_ptr<CompletionBatcher>>> dropped;
    {
        std::lock_guard lock(r.mutex);
        dropped.swap(r.entries);
        r.epoch.fetch_add(1, std::memory_order_relaxed);
    }
    // Released after the mutex: a batcher's destructor releases Python objects.
}

uint64_t batcher_epoch() noexcept { return registry().epoch.load(std::memory_order_relaxed); }

}  // namespace quillmar
