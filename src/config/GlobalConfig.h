// Process-wide tunable settings: defaults, bounds and the record they live in.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace quillmar {

/// One complete set of settings, in record order, holding the defaults when default-built.
struct Settings {
    uint32_t io_worker_count = 0;
    uint64_t buffer_pool_max = 512;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t iocp_batch_size = 64;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    uint32_t adaptive_target_latency_us = 1000;

    /// True when every rule of the record holds (the whole-record validation of configure).
    bool valid() const noexcept;
    bool operator==(const Settings&) const = default;
};

/// The process-wide settings record, read field by field and replaced only as a whole.
///
/// Thread safety: `lock_` guards `settings_`; getters take it shared, `store` and
/// `reset` exclusive. No other lock of the module is taken while it is held.
class GlobalConfig {
public:
    /// The process-wide record, created with the defaults on first use and never destroyed.
    static GlobalConfig& instance();

    GlobalConfig() = default;
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    /// A copy of the whole record taken under one shared lock.
    Settings snapshot() const;
    /// Replaces the whole record; the caller has checked `valid()`.
    void store(const Settings& settings);
    /// Writes every default back.
    void reset();

    uint32_t io_worker_count() const;
    uint64_t buffer_pool_max() const;
    uint64_t buffer_size() const;
    uint32_t close_timeout_ms() const;
    uint64_t handle_pool_max_per_key() const;
    uint64_t handle_pool_max_total() const;
    uint32_t iocp_batch_size() const;
    uint32_t io_uring_queue_depth() const;
    bool io_uring_sqpoll() const;
    bool adaptive_batch() const;
    uint32_t adaptive_target_latency_us() const;

private:
    mutable std::shared_mutex lock_;
    Settings settings_;  // guarded by lock_
};

}  // namespace quillmar
