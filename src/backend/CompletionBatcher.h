// Delivery of finished operations to their event loop's thread, one wake-up per batch.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmar {

/// The per-loop queue of (callable, argument) pairs that a drain on the loop thread calls.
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

private:
    using Pair = std::pair<PyObject*, PyObject*>;

    PyObject* call_soon_threadsafe_ = nullptr;  // keeps the loop alive
    PyObject* drain_callback_ = nullptr;
    uint32_t max_batch_ = 64;

    std::mutex mutex_;
    std::vector<Pair> pending_;                  // guarded by mutex_
    bool drain_scheduled_ = false;               // guarded by mutex_
    std::shared_ptr<CompletionBatcher> self_;    // guarded by mutex_; set while a drain is requested
};

/// The batcher of `loop`, created on first use. Needs the GIL.
std::shared_ptr<CompletionBatcher> get_batcher(PyObject* loop);
/// Forgets every batcher; each is destroyed once no file or request refers to it.
void destroy_all_batchers() noexcept;
/// Changes whenever destroy_all_batchers runs, so caches of batchers know to refetch.
uint64_t batcher_epoch() noexcept;

}  // namespace quillmar
