// Recycled operation buffers, kept in one map sorted by capacity.
#pragma once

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

/// Process-wide recycler of operation buffers, bounded by `buffer_pool_max`. Every idle
/// buffer is in the one map, so the limit and drain_cached() reach all of them (a
/// cache per thread would hide buffers from both, and costs more in thread-local
/// storage of a loaded module than the lock it saves).
///
/// Thread safety: `mutex_` guards `map_`, `cached_count_` and `max_cached_`; it is a
/// leaf: no other lock is taken while it is held.
class BufferPool {
public:
    /// Every buffer starts at a multiple of this, the page, so that a copy placed at the
    /// offset its source had within a page is aligned as its source was, for any
    /// alignment the kernel may ask of direct I/O.
    static constexpr uint64_t kAlignment = 4096;

    /// The process-wide pool, created on first use with the configured limit.
    static BufferPool& instance();

    explicit BufferPool(uint64_t max_cached = 512) noexcept : max_cached_(max_cached) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    /// A buffer of at least `size` bytes, aligned to kAlignment; throws std::bad_alloc
    /// when memory runs out.
    PooledBuffer* acquire(uint64_t size);
    /// Gives a buffer back to the map, or to the allocator when the map is full.
    void release(PooledBuffer* buffer) noexcept;
    /// Frees every idle buffer.
    void drain_cached() noexcept;
    /// Sets the limit on idle buffers, freeing those beyond it at once.
    void set_max_cached(uint64_t n) noexcept;

    /// The limit on idle buffers.
    uint64_t max_cached() const noexcept;
    /// Idle buffers currently held.
    uint64_t cached_count() const;

    /// Frees a buffer and its record.
    static void destroy(PooledBuffer* buffer) noexcept;
    /// In a child after fork: forgets the map, which a thread of the parent may have
    /// been changing, and reinitialises the lock. Only the forking thread exists.
    void reset_after_fork() noexcept;

private:
    /// Frees idle buffers, largest first, until at most `keep` are left; mutex_ held.
    void trim_locked(uint64_t keep) noexcept;

    mutable std::mutex mutex_;
    std::map<uint64_t, std::vector<PooledBuffer*>> map_;  // guarded by mutex_
    uint64_t cached_count_ = 0;                           // guarded by mutex_
    uint64_t max_cached_;                                 // guarded by mutex_
};

}  // namespace quillmar
