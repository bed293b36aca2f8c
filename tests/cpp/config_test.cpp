// Settings defaults and bounds, and the GlobalConfig record that holds them.
#include "config/GlobalConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

TEST(SettingsTest, DefaultBuiltRecordHoldsTheDefaultsAndIsValid) {
    const Settings s;
    EXPECT_EQ(s.io_worker_count, 0u);
    EXPECT_EQ(s.buffer_pool_max, 512u);
    EXPECT_EQ(s.buffer_size, 65536u);
    EXPECT_EQ(s.close_timeout_ms, 4000u);
    EXPECT_EQ(s.handle_pool_max_per_key, 64u);
    EXPECT_EQ(s.handle_pool_max_total, 2048u);
    EXPECT_EQ(s.iocp_batch_size, 64u);
    EXPECT_EQ(s.io_uring_queue_depth, 256u);
    EXPECT_FALSE(s.io_uring_sqpoll);
    EXPECT_TRUE(s.adaptive_batch);
    EXPECT_EQ(s.adaptive_target_latency_us, 1000u);
    EXPECT_TRUE(s.valid());
}

// One row: the defaults with one or two fields changed, and whether the result is valid.
// Each row starts from the defaults so that a rule checking the wrong field, or an
// off-by-one at either end of a range, flips exactly one row.
struct ValidityCase {
    const char* name;
    void (*change)(Settings&);
    bool valid;
};

class SettingsValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(SettingsValidityTest, AppliesTheBoundsInclusively) {
    Settings s;
    GetParam().change(s);
    EXPECT_EQ(s.valid(), GetParam().valid);
}

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

const ValidityCase kValidityCases[] = {
    // io_worker_count: 0 means "pick automatically"; at most 128.
    {"WorkersZero", [](Settings& s) { s.io_worker_count = 0; }, true},
    {"WorkersAtMax", [](Settings& s) { s.io_worker_count = 128; }, true},
    {"WorkersAboveMax", [](Settings& s) { s.io_worker_count = 129; }, false},
    {"WorkersHuge", [](Settings& s) { s.io_worker_count = kMax32; }, false},
    // buffer_pool_max and buffer_size: anything but 0, with no upper bound.
    {"PoolMaxZero", [](Settings& s) { s.buffer_pool_max = 0; }, false},
    {"PoolMaxOne", [](Settings& s) { s.buffer_pool_max = 1; }, true},
    {"PoolMaxHuge", [](Settings& s) { s.buffer_pool_max = kMax64; }, true},
    {"BufferSizeZero", [](Settings& s) { s.buffer_size = 0; }, false},
    {"BufferSizeOne", [](Settings& s) { s.buffer_size = 1; }, true},
    {"BufferSizeHuge", [](Settings& s) { s.buffer_size = kMax64; }, true},
    // close_timeout_ms: 1..30000.
    {"CloseTimeoutZero", [](Settings& s) { s.close_timeout_ms = 0; }, false},
    {"CloseTimeoutOne", [](Settings& s) { s.close_timeout_ms = 1; }, true},
    {"CloseTimeoutAtMax", [](Settings& s) { s.close_timeout_ms = 30000; }, true},
    {"CloseTimeoutAboveMax", [](Settings& s) { s.close_timeout_ms = 30001; }, false},
    // Handle pool: both limits non-zero, and the total never below the per-key limit.
    {"PerKeyZero", [](Settings& s) { s.handle_pool_max_per_key = 0; }, false},
    {"PerKeyOne", [](Settings& s) { s.handle_pool_max_per_key = 1; }, true},
    {"TotalZero", [](Settings& s) { s.handle_pool_max_total = 0; }, false},
    {"TotalEqualsPerKey",
     [](Settings& s) { s.handle_pool_max_per_key = s.handle_pool_max_total = 100; }, true},
    {"TotalOneBelowPerKey",
     [](Settings& s) {
         s.handle_pool_max_per_key = 100;
         s.handle_pool_max_total = 99;
     },
     false},
    {"PerKeyAboveDefaultTotal", [](Settings& s) { s.handle_pool_max_per_key = 2049; }, false},
    {"PerKeyEqualsDefaultTotal", [](Settings& s) { s.handle_pool_max_per_key = 2048; }, true},
    // iocp_batch_size: 1..256.
    {"IocpBatchZero", [](Settings& s) { s.iocp_batch_size = 0; }, false},
    {"IocpBatchOne", [](Settings& s) { s.iocp_batch_size = 1; }, true},
    {"IocpBatchAtMax", [](Settings& s) { s.iocp_batch_size = 256; }, true},
    {"IocpBatchAboveMax", [](Settings& s) { s.iocp_batch_size = 257; }, false},
    // io_uring_queue_depth: 1..4096.
    {"QueueDepthZero", [](Settings& s) { s.io_uring_queue_depth = 0; }, false},
    {"QueueDepthOne", [](Settings& s) { s.io_uring_queue_depth = 1; }, true},
    {"QueueDepthAtMax", [](Settings& s) { s.io_uring_queue_depth = 4096; }, true},
    {"QueueDepthAboveMax", [](Settings& s) { s.io_uring_queue_depth = 4097; }, false},
    // adaptive_target_latency_us: 1..10000.
    {"LatencyZero", [](Settings& s) { s.adaptive_target_latency_us = 0; }, false},
    {"LatencyOne", [](Settings& s) { s.adaptive_target_latency_us = 1; }, true},
    {"LatencyAtMax", [](Settings& s) { s.adaptive_target_latency_us = 10000; }, true},
    {"LatencyAboveMax", [](Settings& s) { s.adaptive_target_latency_us = 10001; }, false},
    // The two switches accept either value.
    {"SqpollOn", [](Settings& s) { s.io_uring_sqpoll = true; }, true},
    {"AdaptiveOff", [](Settings& s) { s.adaptive_batch = false; }, true},
};

INSTANTIATE_TEST_SUITE_P(Bounds, SettingsValidityTest, ::testing::ValuesIn(kValidityCases),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) {
                             return std::string(info.param.name);
                         });

// A valid record in which every field differs from its default and, among fields of the
// same type, from every other field, so a getter wired to the wrong field is noticed.
Settings non_default_settings() {
    Settings s;
    s.io_worker_count = 7;
    s.buffer_pool_max = 33;
    s.buffer_size = 4096;
    s.close_timeout_ms = 250;
    s.handle_pool_max_per_key = 5;
    s.handle_pool_max_total = 50;
    s.iocp_batch_size = 9;
    s.io_uring_queue_depth = 128;
    s.io_uring_sqpoll = true;
    s.adaptive_batch = false;
    s.adaptive_target_latency_us = 321;
    return s;
}

TEST(GlobalConfigTest, StartsWithTheDefaults) {
    GlobalConfig config;
    EXPECT_EQ(config.snapshot(), Settings{});
}

TEST(GlobalConfigTest, StoreReplacesTheWholeRecordAndResetRestoresTheDefaults) {
    const Settings stored = non_default_settings();
    ASSERT_TRUE(stored.valid());

    GlobalConfig config;
    config.store(stored);
    EXPECT_EQ(config.snapshot(), stored);
    EXPECT_EQ(config.io_worker_count(), stored.io_worker_count);
    EXPECT_EQ(config.buffer_pool_max(), stored.buffer_pool_max);
    EXPECT_EQ(config.buffer_size(), stored.buffer_size);
    EXPECT_EQ(config.close_timeout_ms(), stored.close_timeout_ms);
    EXPECT_EQ(config.handle_pool_max_per_key(), stored.handle_pool_max_per_key);
    EXPECT_EQ(config.handle_pool_max_total(), stored.handle_pool_max_total);
    EXPECT_EQ(config.iocp_batch_size(), stored.iocp_batch_size);
    EXPECT_EQ(config.io_uring_queue_depth(), stored.io_uring_queue_depth);
    EXPECT_EQ(config.io_uring_sqpoll(), stored.io_uring_sqpoll);
    EXPECT_EQ(config.adaptive_batch(), stored.adaptive_batch);
    EXPECT_EQ(config.adaptive_target_latency_us(), stored.adaptive_target_latency_us);

    config.reset();
    const Settings defaults;
    EXPECT_EQ(config.snapshot(), defaults);
    EXPECT_EQ(config.io_worker_count(), defaults.io_worker_count);
    EXPECT_EQ(config.buffer_pool_max(), defaults.buffer_pool_max);
    EXPECT_EQ(config.buffer_size(), defaults.buffer_size);
    EXPECT_EQ(config.close_timeout_ms(), defaults.close_timeout_ms);
    EXPECT_EQ(config.handle_pool_max_per_key(), defaults.handle_pool_max_per_key);
    EXPECT_EQ(config.handle_pool_max_total(), defaults.handle_pool_max_total);
    EXPECT_EQ(config.iocp_batch_size(), defaults.iocp_batch_size);
    EXPECT_EQ(config.io_uring_queue_depth(), defaults.io_uring_queue_depth);
    EXPECT_EQ(config.io_uring_sqpoll(), defaults.io_uring_sqpoll);
    EXPECT_EQ(config.adaptive_batch(), defaults.adaptive_batch);
    EXPECT_EQ(config.adaptive_target_latency_us(), defaults.adaptive_target_latency_us);

    // The record can be replaced again after a reset.
    config.store(stored);
    EXPECT_EQ(config.snapshot(), stored);
}

TEST(GlobalConfigTest, SnapshotsNeverSeeAHalfStoredRecord) {
    // Readers take snapshots while a writer flips between two records that differ in
    // every field; each snapshot must be one record or the other, never a mix.
    const Settings a;
    const Settings b = non_default_settings();
    GlobalConfig config;
    constexpr int kReaders = 3;
    constexpr int kSnapshotsPerReader = 20000;
    std::atomic<int> readers_left{kReaders};
    std::atomic<int> torn{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kSnapshotsPerReader; ++i) {
                const Settings s = config.snapshot();
                if (!(s == a) && !(s == b)) torn.fetch_add(1, std::memory_order_relaxed);
            }
            readers_left.fetch_sub(1);
        });
    }
    for (int i = 0; readers_left.load() != 0; ++i) {
        if (i % 100 == 99)
            config.reset();
        else
            config.store(i % 2 == 0 ? b : a);
        std::this_thread::yield();
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quillmar
