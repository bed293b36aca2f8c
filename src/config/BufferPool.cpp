#include "config/BufferPool.h"

#include <cstdlib>
#include <new>

#include "config/GlobalConfig.h"

namespace quillmar {
namespace {

// The calling thread's buffers, most recently released last. When the thread ends its
// buffers are freed rather than handed to the shared map, so that a thread exiting
// during process teardown never touches a pool that may already be gone.
struct ThreadCache {
    PooledBuffer* items[BufferPool::kThreadCacheSize] = {};
    size_t count = 0;
    ~ThreadCache() { clear(); }
    void clear() noexcept {
        for (size_t i = 0; i < count; ++i) BufferPool::destroy(items[i]);
        count = 0;
    }
};

thread_local ThreadCache thread_cache;

}  // namespace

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
    ThreadCache& cache = thread_cache;
    for (size_t i = 0; i < cache.count; ++i) {
        PooledBuffer* b = cache.items[i];
        if (b->capacity >= size) {
            for (size_t j = i + 1; j < cache.count; ++j) cache.items[j - 1] = cache.items[j];
            --cache.count;
            return b;
        }
    }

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
    auto* b = new PooledBuffer();
    // malloc(0) may legitimately return null, so a zero-sized buffer asks for one byte.
    b->data = std::malloc(size != 0 ? size : 1);
    if (b->data == nullptr) {
        delete b;
        throw std::bad_alloc();
    }
    b->capacity = size;
    return b;
}

void BufferPool::release(PooledBuffer* buffer) noexcept {
    if (buffer == nullptr) return;
    ThreadCache& cache = thread_cache;
    if (cache.count < kThreadCacheSize) {
        cache.items[cache.count++] = buffer;
        return;
    }
    std::lock_guard lock(mutex_);
    if (cached_count_ < max_cached_.load(std::memory_order_relaxed)) {
        try {
            map_[buffer->capacity].push_back(buffer);
            ++cached_count_;
            return;
        } catch (const std::bad_alloc&) {
            // No room to remember it: fall through and free it.
        }
    }
    destroy(buffer);
}

void BufferPool::drain_cached() noexcept {
    std::lock_guard lock(mutex_);
    for (auto& [capacity, list] : map_)
        for (PooledBuffer* b : list) destroy(b);
    map_.clear();
    cached_count_ = 0;
}

void BufferPool::set_max_cached(uint64_t n) noexcept {
    max_cached_.store(n, std::memory_order_relaxed);
}

uint64_t BufferPool::max_cached() const noexcept {
    return max_cached_.load(std::memory_order_relaxed);
}

uint64_t BufferPool::cached_count() const {
    std::lock_guard lock(mutex_);
    return cached_count_;
}

size_t BufferPool::thread_cached_count() noexcept { return thread_cache.count; }

void BufferPool::free_thread_cache() noexcept { thread_cache.clear(); }

}  // namespace quillmar
