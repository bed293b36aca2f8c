// Lock order: the GIL, then the registry's mutex or a batcher's mutex (never both).
#include "backend/CompletionBatcher.h"

#include <new>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "config/GlobalConfig.h"
#include "module/PyGlobals.h"

namespace nb = nanobind;

namespace quillmar {
namespace {

// One loop's batcher, and the weak reference whose callback forgets it when the loop is
// freed (null for a loop that takes no weak references: it then stays until cleanup).
struct Entry {
    PyObject* loop;
    std::shared_ptr<CompletionBatcher> batcher;
    PyObject* watcher;
};

// Process-wide map from loop identity to its batcher. An entry lives no longer than its
// loop (the watcher removes it while the loop is being freed), so an address is never
// mistaken for a later loop allocated at the same place.
struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;  // guarded by mutex
};

Registry& registry() {
    // Never destroyed: at process exit its batchers would release Python objects after
    // the interpreter is gone.
    static Registry* r = new Registry();
    return *r;
}

std::shared_ptr<CompletionBatcher> find_locked(Registry& r, PyObject* loop) {
    for (auto& entry : r.entries)
        if (entry.loop == loop) return entry.batcher;
    return nullptr;
}

// Releases entries taken out of the registry; needs the GIL, not the registry's mutex.
void release_entries(std::vector<Entry>& entries) noexcept {
    for (auto& entry : entries) Py_XDECREF(entry.watcher);
    entries.clear();
}

// The watcher's callback: the loop is being freed, so its batcher can never deliver
// again. Whatever it still queues goes with it.
void forget_loop(PyObject* loop) noexcept {
    Registry& r = registry();
    std::vector<Entry> gone;
    {
        std::lock_guard lock(r.mutex);
        for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
            if (it->loop == loop) {
                gone.push_back(std::move(*it));
                r.entries.erase(it);
                break;
            }
        }
    }
    for (auto& entry : gone) entry.batcher->abandon();
    release_entries(gone);
}

// A weak reference to `loop` that forgets its batcher when the loop goes; null (with no
// error set) for a loop that takes no weak references.
PyObject* make_watcher(PyObject* loop) {
    nb::object callback = nb::cpp_function([loop](nb::handle) { forget_loop(loop); },
                                           nb::name("forget_loop"));
    PyObject* watcher = PyWeakref_NewRef(loop, callback.ptr());
    if (watcher == nullptr) PyErr_Clear();
    return watcher;
}

}  // namespace

bool loop_is_closed(PyObject* loop) noexcept {
    PyObject* answer = PyObject_CallMethodNoArgs(loop, py_globals.is_closed);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int closed = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (closed < 0) PyErr_Clear();
    return closed > 0;
}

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
    batcher->loop_is_weak_ = batcher->loop_ref_ != nullptr;
    if (!batcher->loop_is_weak_) {
        PyErr_Clear();
        batcher->loop_ref_ = Py_NewRef(loop);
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
    Py_XDECREF(loop_ref_);
}

PyObject* CompletionBatcher::loop() const noexcept {
    if (!loop_is_weak_) return Py_NewRef(loop_ref_);
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* loop = nullptr;
    if (PyWeakref_GetRef(loop_ref_, &loop) < 0) PyErr_Clear();
    return loop;
#else
    PyObject* loop = PyWeakref_GetObject(loop_ref_);
    return loop == nullptr || loop == Py_None ? nullptr : Py_NewRef(loop);
#endif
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
    PyObject* loop = this->loop();
    if (loop == nullptr) {
        abandon();
        return;
    }
    PyObject* handle = PyObject_CallMethodOneArg(loop, py_globals.call_soon_threadsafe,
                                                 drain_callback_);
    if (handle != nullptr) {
        Py_DECREF(handle);
        Py_DECREF(loop);
        return;
    }
    if (loop_is_closed(loop)) {
        // A closed loop never runs again, so nothing queued for it can be delivered or
        // awaited: the results are dropped rather than reported.
        PyErr_Clear();
        abandon();
    } else {
        // Some other failure: report it; the pairs stay queued and the next completion
        // tries again.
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

void CompletionBatcher::abandon() noexcept {
    std::vector<Pair> dropped;
    std::shared_ptr<CompletionBatcher> self;  // released last, after the pairs
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
        drain_scheduled_ = false;
        self = std::move(self_);
    }
    for (auto& [callable, argument] : dropped) {
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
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
    {
        std::lock_guard lock(r.mutex);
        if (auto found = find_locked(r, loop)) return found;
    }
    // Built outside the registry's mutex: creating it runs Python code, which may let
    // another thread take the GIL and then wait for that mutex.
    auto made = CompletionBatcher::create(loop);
    PyObject* watcher = make_watcher(loop);
    std::shared_ptr<CompletionBatcher> result;
    {
        std::lock_guard lock(r.mutex);
        result = find_locked(r, loop);
        if (!result) {
            try {
                r.entries.push_back(Entry{loop, made, watcher});
            } catch (...) {
                Py_XDECREF(watcher);
                throw;
            }
            watcher = nullptr;
            result = made;
        }
    }
    Py_XDECREF(watcher);  // another thread registered this loop meanwhile
    return result;        // a losing `made` is destroyed here, with the GIL held
}

void destroy_all_batchers() noexcept {
    Registry& r = registry();
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(r.mutex);
        dropped.swap(r.entries);
    }
    // Released after the mutex: dropping a watcher or a batcher releases Python objects.
    release_entries(dropped);
}

void reset_batchers_after_fork() noexcept {
    new (&registry().mutex) std::mutex();
    destroy_all_batchers();
}

}  // namespace quillmar
