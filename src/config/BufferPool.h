// Recycled operation buffers: a lock-free per-thread cache in front of a shared map.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace quillmar {

/// One malloc'd buffer whose capacity never changes.
struct PooledBuffer {
    void* data = nullptr;
    uint64_t capacity = 0;
};

/// Process-wide recycler of operation buffers, bounded by `buffer_pool_max`.
///
/// Thread safety: `mutex_` guards `map_` and `cached_count_`; `max_cached_` is atomic
/// because configure writes it without the mutex. Each thread's cache is touched only
/// by its own thread. `mutex_` is a leaf: no other lock is taken while it is held.
class BufferPool {
public:
    /// How many buffers one thread keeps without locking.
    static constexpr size_t kThreadCacheSize = 8;

    /// The process-wide pool, created on first use with the configured limit.
    static BufferPool& instance();

    explicit BufferPool(uint64_t max_cached = 512) noexcept : max_cached_(max_cached) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    /// A buffer of at least `size` bytes; throws std::bad_alloc when memory runs out.
    PooledBuffer* acquire(uint64_t size);
    /// Gives a buffer back to the thread cache, the shared map, or the allocator.
    void release(PooledBuffer* buffer) noexcept;
    /// Frees every buffer of the shared map; thread caches are left alone.
    void drain_cached() noexcept;
    /// Sets the limit on the shared map; takes effect at the next release.
    void set_max_cached(uint64_t n) noexcept;

    /// The limit on the shared map.
    uint64_t max_cached() const noexcept;
    /// Buffers currently held by the shared map.
    uint64_t cached_count() const;
    /// Buffers currently held by the calling thread's cache.
    static size_t thread_cached_count() noexcept;
    /// Frees the calling thread's cached buffers.
    static void free_thread_cache() noexcept;

    /// Frees a buffer and its record.
    static void destroy(PooledBuffer* buffer) noexcept;
    /// In a child after fork: forgets the shared map, which a thread of the parent may
    /// have been changing, and reinitialises the lock. Only the forking thread exists.
    void reset_after_fork() noexcept;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::vector<PooledBuffer*>> map_;  // guarded by mutex_
    uint64_t cached_count_ = 0;                           // guarded by mutex_
    // Relaxed ordering suffices: the limit is advisory and orders no other memory.
    std::atomic<uint64_t> max_cached_;
};

}  // namespace quillmar
