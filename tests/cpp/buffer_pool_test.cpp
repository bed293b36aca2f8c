// BufferPool: the per-thread cache, the shared best-fit map and its limit.
//
// The per-thread cache belongs to the thread, not to a pool, so every test starts and
// ends with the calling thread's cache emptied. Buffers are written over their whole
// capacity so that the sanitizer builds notice one that is smaller than it claims or
// already freed.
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

class BufferPoolTest : public ::testing::Test {
protected:
    void SetUp() override { BufferPool::free_thread_cache(); }
    void TearDown() override { BufferPool::free_thread_cache(); }

    // Fills the calling thread's cache with fresh 1-byte buffers, too small for any
    // request the tests make, so that the next release overflows to a shared map.
    static void fill_thread_cache() {
        // Starting empty, with a pool whose map is empty, every acquire below allocates.
        ASSERT_EQ(BufferPool::thread_cached_count(), 0u);
        BufferPool fresh;
        std::vector<PooledBuffer*> fillers;
        for (size_t i = 0; i < BufferPool::kThreadCacheSize; ++i) fillers.push_back(fresh.acquire(1));
        for (PooledBuffer* b : fillers) fresh.release(b);
        ASSERT_EQ(BufferPool::thread_cached_count(), BufferPool::kThreadCacheSize);
    }
};

TEST_F(BufferPoolTest, FreshBufferHasTheRequestedCapacityAndIsReusedFromTheThreadCache) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(100);
    EXPECT_EQ(b->capacity, 100u);
    scribble(b, 0x11);

    pool.release(b);
    EXPECT_EQ(BufferPool::thread_cached_count(), 1u);
    EXPECT_EQ(pool.cached_count(), 0u);

    // A smaller request on the same thread takes the same buffer, capacity unchanged.
    PooledBuffer* again = pool.acquire(50);
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->capacity, 100u);
    EXPECT_EQ(BufferPool::thread_cached_count(), 0u);
    scribble(again, 0x22);
    pool.release(again);
}

TEST_F(BufferPoolTest, ZeroSizedRequestStillGetsMemory) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(0);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_NE(b->data, nullptr);
    BufferPool::destroy(b);
}

TEST_F(BufferPoolTest, ThreadCacheGivesTheFirstBufferLargeEnoughAndKeepsTheOthersInOrder) {
    BufferPool pool;
    PooledBuffer* b10 = pool.acquire(10);
    PooledBuffer* b200 = pool.acquire(200);
    PooledBuffer* b50 = pool.acquire(50);
    PooledBuffer* b300 = pool.acquire(300);
    for (PooledBuffer* b : {b10, b200, b50, b300}) pool.release(b);
    ASSERT_EQ(BufferPool::thread_cached_count(), 4u);

    // First fit from the front, not best fit: 200 comes before the closer 50.
    ASSERT_EQ(pool.acquire(40), b200);
    // The entries behind it moved up in order: 50 is now ahead of 300.
    ASSERT_EQ(pool.acquire(40), b50);
    ASSERT_EQ(pool.acquire(5), b10);
    EXPECT_EQ(BufferPool::thread_cached_count(), 1u);

    // A request nothing in the cache can meet allocates and leaves the cache alone.
    PooledBuffer* big = pool.acquire(1000);
    ASSERT_NE(big, b300);
    EXPECT_EQ(big->capacity, 1000u);
    scribble(big, 0x33);
    EXPECT_EQ(BufferPool::thread_cached_count(), 1u);
    ASSERT_EQ(pool.acquire(250), b300);

    for (PooledBuffer* b : {b10, b200, b50, b300, big}) BufferPool::destroy(b);
}

TEST_F(BufferPoolTest, ReleaseWithAFullThreadCacheGoesToTheSharedMap) {
    BufferPool pool;
    std::vector<PooledBuffer*> buffers;
    for (size_t i = 0; i < BufferPool::kThreadCacheSize + 1; ++i) buffers.push_back(pool.acquire(64));
    for (PooledBuffer* b : buffers) pool.release(b);

    EXPECT_EQ(BufferPool::thread_cached_count(), BufferPool::kThreadCacheSize);
    EXPECT_EQ(pool.cached_count(), 1u);

    // The ninth is the one the map holds.
    BufferPool::free_thread_cache();
    ASSERT_EQ(pool.acquire(64), buffers.back());
    EXPECT_EQ(pool.cached_count(), 0u);
    BufferPool::destroy(buffers.back());
}

TEST_F(BufferPoolTest, SharedMapBeyondItsLimitFreesInsteadOfCaching) {
    BufferPool pool(1);
    PooledBuffer* first = pool.acquire(64);
    PooledBuffer* second = pool.acquire(64);
    fill_thread_cache();

    pool.release(first);
    EXPECT_EQ(pool.cached_count(), 1u);
    pool.release(second);  // freed: the leak checker reports it if it was dropped instead
    ASSERT_EQ(pool.cached_count(), 1u);

    BufferPool::free_thread_cache();
    ASSERT_EQ(pool.acquire(64), first);
    EXPECT_EQ(pool.cached_count(), 0u);
    BufferPool::destroy(first);
}

TEST_F(BufferPoolTest, SharedMapLooksOnlyAtTheSmallestSufficientCapacity) {
    BufferPool pool;
    PooledBuffer* b64 = pool.acquire(64);
    PooledBuffer* b128 = pool.acquire(128);
    fill_thread_cache();

    // Leave capacity 64 in the map with an empty list: cache one and take it out again.
    pool.release(b64);
    ASSERT_EQ(pool.cached_count(), 1u);
    ASSERT_EQ(pool.acquire(64), b64);
    pool.release(b128);
    ASSERT_EQ(pool.cached_count(), 1u);

    BufferPool::free_thread_cache();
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

TEST_F(BufferPoolTest, SharedMapHandsOutTheLastReleasedBufferOfACapacityFirst) {
    BufferPool pool;
    PooledBuffer* a = pool.acquire(64);
    PooledBuffer* b = pool.acquire(64);
    PooledBuffer* c = pool.acquire(64);
    PooledBuffer* big = pool.acquire(256);
    fill_thread_cache();
    for (PooledBuffer* x : {a, b, big, c}) pool.release(x);
    ASSERT_EQ(pool.cached_count(), 4u);

    BufferPool::free_thread_cache();
    ASSERT_EQ(pool.acquire(64), c);
    ASSERT_EQ(pool.acquire(64), b);
    ASSERT_EQ(pool.acquire(64), a);
    EXPECT_EQ(pool.cached_count(), 1u);

    for (PooledBuffer* x : {a, b, c}) BufferPool::destroy(x);
}

TEST_F(BufferPoolTest, DrainFreesOnlyTheSharedMap) {
    BufferPool pool;
    PooledBuffer* held = pool.acquire(64);
    std::vector<PooledBuffer*> cached;
    for (uint64_t size : {64, 64, 128, 4096}) cached.push_back(pool.acquire(size));
    fill_thread_cache();
    for (PooledBuffer* b : cached) pool.release(b);
    ASSERT_EQ(pool.cached_count(), 4u);

    pool.drain_cached();
    EXPECT_EQ(pool.cached_count(), 0u);
    // The thread cache and buffers in use are untouched: writing to them is fine.
    EXPECT_EQ(BufferPool::thread_cached_count(), BufferPool::kThreadCacheSize);
    scribble(held, 0x55);

    // Nothing is left to hand out, and the drained pool caches again afterwards.
    BufferPool::free_thread_cache();
    PooledBuffer* fresh = pool.acquire(64);
    EXPECT_EQ(fresh->capacity, 64u);
    scribble(fresh, 0x66);
    fill_thread_cache();
    pool.release(fresh);
    EXPECT_EQ(pool.cached_count(), 1u);

    BufferPool::destroy(held);
}

TEST_F(BufferPoolTest, NewLimitAppliesAtTheNextRelease) {
    BufferPool pool(4);
    std::vector<PooledBuffer*> buffers;
    for (int i = 0; i < 5; ++i) buffers.push_back(pool.acquire(32));
    fill_thread_cache();
    for (int i = 0; i < 3; ++i) pool.release(buffers[i]);
    ASSERT_EQ(pool.cached_count(), 3u);

    // Lowering the limit drops nothing already cached; the next release is freed.
    pool.set_max_cached(1);
    EXPECT_EQ(pool.max_cached(), 1u);
    EXPECT_EQ(pool.cached_count(), 3u);
    pool.release(buffers[3]);
    EXPECT_EQ(pool.cached_count(), 3u);

    // Raising it lets the next release in.
    pool.set_max_cached(10);
    EXPECT_EQ(pool.max_cached(), 10u);
    pool.release(buffers[4]);
    EXPECT_EQ(pool.cached_count(), 4u);
}

TEST_F(BufferPoolTest, ThreadCachesArePerThread) {
    BufferPool pool;
    PooledBuffer* mine = pool.acquire(100);
    pool.release(mine);
    ASSERT_EQ(BufferPool::thread_cached_count(), 1u);

    PooledBuffer* theirs = nullptr;
    std::thread other([&] {
        // Another thread starts with an empty cache and cannot see this thread's buffer.
        EXPECT_EQ(BufferPool::thread_cached_count(), 0u);
        theirs = pool.acquire(50);
        EXPECT_NE(theirs, mine);
        EXPECT_EQ(theirs->capacity, 50u);
        pool.release(theirs);
        EXPECT_EQ(BufferPool::thread_cached_count(), 1u);
        ASSERT_EQ(pool.acquire(50), theirs);
        // Left in this thread's cache: the thread frees it as it ends.
        pool.release(theirs);
    });
    other.join();

    EXPECT_EQ(BufferPool::thread_cached_count(), 1u);
    EXPECT_EQ(pool.cached_count(), 0u);
    ASSERT_EQ(pool.acquire(50), mine);
    BufferPool::destroy(mine);
}

TEST_F(BufferPoolTest, BufferReleasedOnAnotherThreadJoinsThatThreadsCache) {
    BufferPool pool;
    PooledBuffer* b = pool.acquire(100);
    std::thread other([&] {
        pool.release(b);
        EXPECT_EQ(BufferPool::thread_cached_count(), 1u);
        ASSERT_EQ(pool.acquire(100), b);
        BufferPool::destroy(b);
    });
    other.join();
    EXPECT_EQ(BufferPool::thread_cached_count(), 0u);
}

TEST_F(BufferPoolTest, ConcurrentUseNeverHandsOneBufferToTwoOwners) {
    // Threads acquire, stamp, hold and release buffers of mixed sizes, sometimes
    // passing one to another thread to release. The small limit keeps both the map
    // and the free path busy. A buffer given to two owners at once shows up as a
    // stamp overwritten by someone else.
    BufferPool pool(6);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::mutex handoff_mutex;
    std::vector<PooledBuffer*> handoff;
    std::atomic<int> clobbered{0};
    std::atomic<int> too_small{0};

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
