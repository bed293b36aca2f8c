/*
 * Checks the tunable settings and holds them behind one reader-writer lock. Readers copy the whole
 * record or fetch one field per call, while writers swap in a complete record. Storing does not
 * validate, so the check has to come first.
 */
#include "config/GlobalConfig.h"

#include <mutex>

namespace quillmar {

bool Settings::valid() const noexcept {
    // Zero workers pass, as that count has only an upper bound. The per-key limit may equal the
    // total but not exceed it: 64 with 2048 passes, 64 with 32 fails.
    return io_worker_count <= 128 && buffer_pool_max != 0 && buffer_size != 0 &&
           close_timeout_ms >= 1 && close_timeout_ms <= 30000 && handle_pool_max_per_key != 0 &&
           handle_pool_max_total != 0 && handle_pool_max_total >= handle_pool_max_per_key &&
           iocp_batch_size >= 1 && iocp_batch_size <= 256 && io_uring_queue_depth >= 1 &&
           io_uring_queue_depth <= 4096 && adaptive_target_latency_us >= 1 &&
           adaptive_target_latency_us <= 10000;
}

GlobalConfig& GlobalConfig::instance() {
    // Never destroyed: readers on engine threads may still ask for a field while the
    // process exits.
    static GlobalConfig* record = new GlobalConfig();
    return *record;
}

Settings GlobalConfig::snapshot() const {
    std::shared_lock lock(lock_);
    return settings_;
}

void GlobalConfig::store(const Settings& settings) {
    std::unique_lock lock(lock_);
    settings_ = settings;
}

// Leaves locking to store, since one thread must not lock a std::shared_mutex twice.
void GlobalConfig::reset() { store(Settings{}); }

// Each getter locks for its own read only, so a store can fall between two calls; fields that must
// agree come from one snapshot.
#define QUILLMAR_GETTER(type, field)             \
    type GlobalConfig::field() const {           \
        std::shared_lock lock(lock_);            \
        return settings_.field;                  \
    }
QUILLMAR_GETTER(uint32_t, io_worker_count)
QUILLMAR_GETTER(uint64_t, buffer_pool_max)
QUILLMAR_GETTER(uint64_t, buffer_size)
QUILLMAR_GETTER(uint32_t, close_timeout_ms)
QUILLMAR_GETTER(uint64_t, handle_pool_max_per_key)
QUILLMAR_GETTER(uint64_t, handle_pool_max_total)
QUILLMAR_GETTER(uint32_t, iocp_batch_size)
QUILLMAR_GETTER(uint32_t, io_uring_queue_depth)
QUILLMAR_GETTER(bool, io_uring_sqpoll)
QUILLMAR_GETTER(bool, adaptive_batch)
QUILLMAR_GETTER(uint32_t, adaptive_target_latency_us)
#undef QUILLMAR_GETTER

}  // namespace quillmar
