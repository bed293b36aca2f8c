// BufferPool: the best-fit map of idle buffers and its limit.
//
// Buffers are written over their whole capacity so that the sanitizer builds notice one
// that is smaller than it claims or already freed.
#include "config/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "config/GlobalConfig.h"

namespace quillmar {
namespace {

void scribble(PooledBuffer* b, unsigned char value) {
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->data, nullptr);
    std::memset(b->data, value, b->capacity);
}

bool holds_only(const PooledBuffer* b, unsigned char value) {
    const auto* p = static_cast<const unsigned char*>(b->data);
    for (uint64_t i = 0; i < b->capacity; ++i)
        if (p[i] != value) return false;
    return true;
}

TEST(BufferPoolTest, FreshBufferHasTheRequestedCapacityAndIsReused) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(100);
    EXPECT_EQ(b->capacity, 100u);
    scribble(b, 0x11);

    pool.release(b);
    EXPECT_EQ(pool.cached_count(), 1u);

    // A smaller request whose best fit it is takes the same buffer, capacity unchanged.
    PooledBuffer* again = pool.acquire(50);
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->capacity, 100u);
    EXPECT_EQ(pool.cached_count(), 0u);
    scribble(again, 0x22);
    pool.release(again);
}

TEST(BufferPoolTest, ZeroSizedRequestStillGetsMemory) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(0);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_NE(b->data, nullptr);
    BufferPool::destroy(b);
}

TEST(BufferPoolTest, BeyondItsLimitTheMapFreesInsteadOfCaching) {
    BufferPool pool(1);
    PooledBuffer* first = pool.acquire(64);
    PooledBuffer* second = pool.acquire(64);

    pool.release(first);
    EXPECT_EQ(pool.cached_count(), 1u);
    pool.release(second);  // freed: the leak checker reports it if it was dropped instead
    ASSERT_EQ(pool.cached_count(), 1u);

    ASSERT_EQ(pool.acquire(64), first);
    EXPECT_EQ(pool.cached_count(), 0u);
    BufferPool::destroy(first);
}

TEST(BufferPoolTest, OnlyTheSmallestSufficientCapacityIsLookedAt) {
    BufferPool pool;
    PooledBuffer* b64 = pool.acquire(64);
    PooledBuffer* b128 = pool.acquire(128);

    // Leave capacity 64 in the map with an empty list: cache one and take it out again.
    pool.release(b64);
    ASSERT_EQ(pool.acquire(64), b64);
    pool.release(b128);
    ASSERT_EQ(pool.cached_count(), 1u);

    // The best fit for 10 is capacity 64, which is empty: a new buffer is made rather
    // than handing out the 128 one.
    PooledBuffer* small = pool.acquire(10);
    ASSERT_NE(small, b128);
    EXPECT_EQ(small->capacity, 10u);
    scribble(small, 0x44);
    EXPECT_EQ(pool.cached_count(), 1u);

    // A request whose best fit is 128 gets it.
    ASSERT_EQ(pool.acquire(100), b128);
    EXPECT_EQ(pool.cached_count(), 0u);

    for (PooledBuffer* b : {b64, b128, small}) BufferPool::destroy(b);
}

TEST(BufferPoolTest, TheLastReleasedBufferOfACapacityComesFirst) {
    BufferPool pool;
    PooledBuffer* a = pool.acquire(64);
    PooledBuffer* b = pool.acquire(64);
    PooledBuffer* c = pool.acquire(64);
    PooledBuffer* big = pool.acquire(256);
    for (PooledBuffer* x : {a, b, big, c}) pool.release(x);
    ASSERT_EQ(pool.cached_count(), 4u);

    ASSERT_EQ(pool.acquire(64), c);
    ASSERT_EQ(pool.acquire(64), b);
    ASSERT_EQ(pool.acquire(64), a);
    EXPECT_EQ(pool.cached_count(), 1u);

    for (PooledBuffer* x : {a, b, c}) BufferPool::destroy(x);
}

TEST(BufferPoolTest, DrainFreesEveryIdleBufferAndLeavesThoseInUse) {
    BufferPool pool;
    PooledBuffer* held = pool.acquire(64);
    std::vector<PooledBuffer*> cached;
    for (uint64_t size : {64, 64, 128, 4096}) cached.push_back(pool.acquire(size));
    for (PooledBuffer* b : cached) pool.release(b);
    ASSERT_EQ(pool.cached_count(), 4u);

    pool.drain_cached();
    EXPECT_EQ(pool.cached_count(), 0u);
    scribble(held, 0x55);  // in use, untouched

    // The drained pool caches again afterwards.
    PooledBuffer* fresh = pool.acquire(64);
    EXPECT_EQ(fresh->capacity, 64u);
    scribble(fresh, 0x66);
    pool.release(fresh);
    EXPECT_EQ(pool.cached_count(), 1u);

    BufferPool::destroy(held);
}

TEST(BufferPoolTest, ANewLimitAppliesAtOnce) {
    BufferPool pool(4);
    std::vector<PooledBuffer*> buffers;
    for (uint64_t size : {32, 32, 64, 128}) buffers.push_back(pool.acquire(size));
    for (int i = 0; i < 3; ++i) pool.release(buffers[i]);
    ASSERT_EQ(pool.cached_count(), 3u);

    // Lowering the limit frees what is beyond it, the largest first.
    pool.set_max_cached(1);
    EXPECT_EQ(pool.max_cached(), 1u);
    EXPECT_EQ(pool.cached_count(), 1u);
    pool.release(buffers[3]);
    EXPECT_EQ(pool.cached_count(), 1u);
    PooledBuffer* kept = pool.acquire(1);
    EXPECT_EQ(kept->capacity, 32u);

    // Raising it lets the next release in.
    pool.set_max_cached(10);
    EXPECT_EQ(pool.max_cached(), 10u);
    PooledBuffer* other = pool.acquire(16);
    pool.release(kept);
    pool.release(other);
    EXPECT_EQ(pool.cached_count(), 2u);
}

TEST(BufferPoolTest, BuffersMoveBetweenThreads) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(100);
    std::thread other([&] { pool.release(b); });
    other.join();
    ASSERT_EQ(pool.cached_count(), 1u);
    PooledBuffer* again = nullptr;
    std::thread taker([&] { again = pool.acquire(100); });
    taker.join();
    ASSERT_EQ(again, b);
    BufferPool::destroy(b);
}

TEST(BufferPoolTest, ConcurrentUseNeverHandsOneBufferToTwoOwners) {
    // Threads acquire, stamp, hold and release buffers of mixed sizes, sometimes
    // passing one to another thread to release. The small limit keeps both the map
    // and the free path busy, and another thread drains and changes the limit
    // meanwhile. A buffer given to two owners at once shows up as a stamp overwritten
    // by someone else.
    BufferPool pool(6);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::mutex handoff_mutex;
    std::vector<PooledBuffer*> handoff;
    std::atomic<int> clobbered{0};
    std::atomic<int> too_small{0};
    std::atomic<bool> done{false};

    std::thread meddler([&] {
        for (uint64_t i = 0; !done.load(); ++i) {
            if (i % 2 == 0)
                pool.drain_cached();
            else
                pool.set_max_cached(2 + i % 6);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto stamp = static_cast<unsigned char>(0xA0 + t);
            std::mt19937 rng(1234 + t);
            const uint64_t sizes[] = {16, 64, 100, 512, 4096};
            std::vector<PooledBuffer*> held;
            for (int round = 0; round < kRounds; ++round) {
                const uint64_t size = sizes[rng() % std::size(sizes)];
                PooledBuffer* b = pool.acquire(size);
                if (b->capacity < size) too_small.fetch_add(1);
                std::memset(b->data, stamp, b->capacity);
                held.push_back(b);
                if (held.size() > 3 || rng() % 2 == 0) {
                    PooledBuffer* out = held.front();
                    held.erase(held.begin());
                    if (!holds_only(out, stamp)) clobbered.fetch_add(1);
                    if (rng() % 4 == 0) {
                        std::lock_guard lock(handoff_mutex);
                        handoff.push_back(out);
                        out = nullptr;
                    }
                    if (out != nullptr) pool.release(out);
                }
                PooledBuffer* foreign = nullptr;
                {
                    std::lock_guard lock(handoff_mutex);
                    if (!handoff.empty()) {
                        foreign = handoff.back();
                        handoff.pop_back();
                    }
                }
                if (foreign != nullptr) pool.release(foreign);
            }
            for (PooledBuffer* b : held) {
                if (!holds_only(b, stamp)) clobbered.fetch_add(1);
                pool.release(b);
            }
        });
    }
    for (auto& t : threads) t.join();
    done.store(true);
    meddler.join();
    for (PooledBuffer* b : handoff) pool.release(b);

    EXPECT_EQ(clobbered.load(), 0);
    EXPECT_EQ(too_small.load(), 0);
    EXPECT_LE(pool.cached_count(), pool.max_cached());
}

TEST(BufferPoolInstanceTest, SharedPoolTakesTheConfiguredLimit) {
    // The shared pool reads buffer_pool_max when it is first used.
    Settings s;
    s.buffer_pool_max = 7;
    GlobalConfig::instance().store(s);
    EXPECT_EQ(BufferPool::instance().max_cached(), 7u);
    EXPECT_EQ(&BufferPool::instance(), &BufferPool::instance());
    GlobalConfig::instance().reset();
}

}  // namespace
}  // namespace quillmar
