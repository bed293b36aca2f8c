#include "config/BufferPool.h"

#include <cstdlib>
#include <iterator>
#include <new>

#include "config/GlobalConfig.h"

namespace quillmar {

BufferPool& BufferPool::instance() {
    // Never destroyed: operations completing on engine threads while the process exits
    // may still give buffers back.
    static BufferPool* pool = [] {
        auto* p = new BufferPool();
        p->set_max_cached(GlobalConfig::instance().buffer_pool_max());
        return p;
    }();
    return *pool;
}

BufferPool::~BufferPool() { drain_cached(); }

void BufferPool::reset_after_fork() noexcept {
    // The old map is leaked rather than freed: it may be half-changed.
    new (&mutex_) std::mutex();
    new (&map_) std::map<uint64_t, std::vector<PooledBuffer*>>();
    cached_count_ = 0;
}

void BufferPool::destroy(PooledBuffer* buffer) noexcept {
    if (buffer == nullptr) return;
    std::free(buffer->data);
    delete buffer;
}

PooledBuffer* BufferPool::acquire(uint64_t size) {
    {
        std::lock_guard lock(mutex_);
        // Only the best-fitting capacity is looked at; a miss there allocates rather than
        // handing out a much larger buffer.
        auto it = map_.lower_bound(size);
        if (it != map_.end() && !it->second.empty()) {
            PooledBuffer* b = it->second.back();
            it->second.pop_back();
            --cached_count_;
            return b;
        }
    }
    auto* b = new PooledBuffer();
    // A zero-sized buffer asks for one byte, so that it is a real allocation.
    if (posix_memalign(&b->data, kAlignment, size != 0 ? size : 1) != 0) b->data = nullptr;
    if (b->data == nullptr) {
        delete b;
        throw std::bad_alloc();
    }
    b->capacity = size;
    return b;
}

void BufferPool::release(PooledBuffer* buffer) noexcept {
    if (buffer == nullptr) return;
    {
        std::lock_guard lock(mutex_);
        if (cached_count_ < max_cached_) {
            try {
                map_[buffer->capacity].push_back(buffer);
                ++cached_count_;
                return;
            } catch (const std::bad_alloc&) {
                // No room to remember it: fall through and free it.
            }
        }
    }
    destroy(buffer);
}

void BufferPool::drain_cached() noexcept {
    std::lock_guard lock(mutex_);
    trim_locked(0);
}

void BufferPool::set_max_cached(uint64_t n) noexcept {
    std::lock_guard lock(mutex_);
    max_cached_ = n;
    trim_locked(n);
}

void BufferPool::trim_locked(uint64_t keep) noexcept {
    // Capacities whose list acquire() emptied stay in the map until they are met here.
    while (cached_count_ > keep) {
        auto largest = std::prev(map_.end());
        if (!largest->second.empty()) {
            destroy(largest->second.back());
            largest->second.pop_back();
            --cached_count_;
        }
        if (largest->second.empty()) map_.erase(largest);
    }
    if (cached_count_ == 0) map_.clear();
}

uint64_t BufferPool::max_cached() const noexcept {
    std::lock_guard lock(mutex_);
    return max_cached_;
}

uint64_t BufferPool::cached_count() const {
    std::lock_guard lock(mutex_);
    return cached_count_;
}

}  // namespace quillmar
